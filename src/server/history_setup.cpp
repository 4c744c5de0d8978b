/*
 * Decides where earlier versions of files are kept and opens that store. open_history() takes the
 * folder from the option or derives one from the state folder and the content path, refuses it if
 * it lies inside the content directory, then applies the size limit. Paths are compared and hashed
 * only in resolved form, so different spellings of one folder count as the same.
 */
#include "server/history_setup.hpp"

#include "common/utf8.hpp"
#include "server/startup.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace kovo {

namespace {

// The path with links and "." / ".." resolved as far as it exists, the rest appended as written.
std::string resolved(const std::string& path)
{
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path;
    // "dir/" and "dir" are one folder.
    std::string full = std::filesystem::weakly_canonical(absolute, ec).lexically_normal().string();
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

bool is_inside(const std::string& inner, const std::string& outer)
{
    if (outer == "/") return true;
    // The slash test keeps "/srv/data2" from counting as inside "/srv/data". Equality is tested
    // first, so the index is within the longer string.
    return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

std::string state_home()
{
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') throw std::runtime_error("no folder for earlier versions: HOME is not set (use --history-dir)");
    return std::string(home) + "/.local/state";
}

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text)
{
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Needs at least one digit and at most one character after the digits, so "G" and "1GB" are
    // refused.
    if (i == 0 || text.size() - i > 1) return std::nullopt;
    if (i == text.size()) return value;
    int shift = text[i] == 'K' ? 10 : text[i] == 'M' ? 20 : text[i] == 'G' ? 30 : -1;
    // "64M" is 64 << 20, or 67108864; a number whose shift would lose high bits is refused.
    if (shift < 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

std::string default_history_dir(const std::string& state_home, const std::string& content_dir)
{
    std::string full = resolved(content_dir);
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : full) hash = (hash ^ c) * 1099511628211ull;
    std::string name = std::filesystem::path(full).filename().string();
    // The root directory has no last segment.
    if (name.empty()) name = "root";
    // 16 hex digits and the terminating zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return state_home + "/kovo-editor-ui/history/" + name + "-" + hex;
}

std::shared_ptr<storage::VersionStore> open_history(const Args& args)
{
    if (args.no_history) return nullptr;
    std::string dir = args.history_dir ? resolved(*args.history_dir) : default_history_dir(state_home(), args.content_dir);
    std::string shown = to_utf8_lossy(dir);
    if (is_inside(resolved(dir), resolved(args.content_dir)))
        throw std::runtime_error("the folder for earlier versions " + shown +
                                 " lies inside the content directory (choose another with --history-dir)");
    storage::VersionStore::Options options{.dir = dir, .retention = {}, .clock = {}, .thin_itself = true};
    // The parser accepted the value with this same function, or it is the default "1G", so there
    // is a result to dereference.
    options.retention.max_size = *parse_size(args.history_max_size);
    auto store = storage::VersionStore::open(std::move(options));
    if (!store) throw std::runtime_error("cannot use the folder for earlier versions " + shown + ": " + describe_os_error(store.error()));
    return std::move(*store);
}

}  // namespace kovo
