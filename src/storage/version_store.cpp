// The version store's files: links and copies in, the walk that rebuilds the index, removal by the
// thinning thread.
#include "storage/version_store.hpp"

#include "storage/fs_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::storage {

namespace {

constexpr std::string_view files_dir = "files";
constexpr std::size_t name_max = 255;  // bytes of one file name
constexpr std::string_view tmp_dir = "tmp";
constexpr Cause causes[] = {Cause::save, Cause::webdav, Cause::remove, Cause::move, Cause::restore};

std::string id_of(std::int64_t time, std::uint32_t tag)
{
    char id[32];
    std::snprintf(id, sizeof id, "%016llx-%08x", static_cast<unsigned long long>(time), static_cast<unsigned>(tag));
    return id;
}

std::string new_id(std::int64_t time)
{
    std::uint32_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != sizeof bits) bits = static_cast<std::uint32_t>(::getpid() ^ time);
    return id_of(time, bits);
}

bool is_hex(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_id(std::string_view id) { return id.size() == 25 && id[16] == '-' && is_hex(id.substr(0, 16)) && is_hex(id.substr(17)); }

// The time and tag an id is made of.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_id(std::string_view id)
{
    if (!is_id(id)) return std::nullopt;
    auto time = std::stoull(std::string(id.substr(0, 16)), nullptr, 16);
    auto tag = std::stoul(std::string(id.substr(17)), nullptr, 16);
    return std::pair(static_cast<std::int64_t>(time), static_cast<std::uint32_t>(tag));
}

std::optional<std::string> normal_path(std::string_view path);

// "a%2Fb.md" for "/a/b.md": a resource path within one file name.
std::string flat_path(std::string_view path)
{
    std::string out;
    for (char c : path.substr(1)) {
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

std::optional<std::string> unflat_path(std::string_view flat)
{
    std::string out = "/";
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] != '%') {
            out += flat[i];
            continue;
        }
        auto escape = flat.substr(i, 3);
        if (escape == "%25") out += '%';
        else if (escape == "%2F") out += '/';
        else return std::nullopt;
        i += 2;
    }
    if (normal_path(out) != out) return std::nullopt;
    return out;
}

// A version by its name: "ID.CAUSE.FLAT" at the top of `files/` (FLAT: its path, flat_path), or "ID.CAUSE"
// in the folder of its path (`folder`, "" at the top). None for any other name.
std::optional<Version> parse_name(std::string_view name, const std::string& folder, std::uint64_t size)
{
    auto dot = name.find('.');
    if (dot == std::string_view::npos || !is_id(name.substr(0, dot))) return std::nullopt;
    auto rest = name.substr(dot + 1);
    auto dot2 = rest.find('.');
    std::optional<std::string> path;
    if (dot2 == std::string_view::npos && !folder.empty()) path = folder;
    else if (dot2 != std::string_view::npos && folder.empty()) path = unflat_path(rest.substr(dot2 + 1));
    if (!path) return std::nullopt;
    for (Cause cause : causes)
        if (rest.substr(0, dot2) == cause_name(cause)) {
            auto time = std::stoull(std::string(name.substr(0, 16)), nullptr, 16);
            return Version{std::string(name.substr(0, dot)), std::move(*path), static_cast<std::int64_t>(time), size, cause};
        }
    return std::nullopt;
}

// "/a/b" from "a/b/", "/a//b": the resource path of a file; none when a segment could climb out.
std::optional<std::string> normal_path(std::string_view path)
{
    std::string out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto segment = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (segment.empty()) continue;
        if (segment == "." || segment == "..") return std::nullopt;
        out.append("/").append(segment);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

FsResult<Done> make_dir(int at, const std::string& path)
{
    if (::mkdirat(at, path.c_str(), 0700) == 0 || errno == EEXIST) return Done{};
    return fs::last_error();
}

// Every folder of `rel` (relative to `at`) that is missing, made.
FsResult<Done> make_dirs(int at, const std::string& rel)
{
    for (std::size_t slash = rel.find('/', 1); ; slash = rel.find('/', slash + 1)) {
        if (auto made = make_dir(at, rel.substr(0, slash)); !made) return made;
        if (slash == std::string::npos) return Done{};
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Dir open_dir(int at, const char* path)
{
    int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return Dir(dir);
}

// A version found on disk, and where: its file below the store's directory.
struct Found {
    Version version;
    std::string at;
};

// Versions below `dir`, the folder of resource path `folder` ("" at the top).
void walk(DIR* dir, const std::string& folder, std::vector<Found>& found)
{
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (auto sub = open_dir(::dirfd(dir), entry->d_name)) walk(sub.get(), folder + "/" + std::string(name), found);
        } else if (S_ISREG(st.st_mode)) {
            if (auto v = parse_name(name, folder, static_cast<std::uint64_t>(st.st_size)))
                found.push_back({std::move(*v), std::string(files_dir) + folder + "/" + std::string(name)});
        }
    }
}

// Empties `dir` of the copies an interrupted keep left.
void clear_dir(int at, const char* path)
{
    auto dir = open_dir(at, path);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

bool is_copy_instead(int error) { return error == EXDEV || error == EPERM || error == EMLINK || error == EACCES; }

}  // namespace

std::string_view cause_name(Cause cause)
{
    switch (cause) {
    case Cause::save: return "save";
    case Cause::webdav: return "webdav";
    case Cause::remove: return "delete";
    case Cause::move: return "move";
    case Cause::restore: return "restore";
    }
    return "save";
}

// One folder for every version whose name can hold its path: a save then adds an entry to a directory
// that every recent save shares, not to a folder of its file with a block and an inode of its own (which
// cost a block more per save, in the journal and on disk). A path too long for that keeps its own folder.
std::string VersionStore::file_of(const Version& v)
{
    std::string name = v.id + "." + std::string(cause_name(v.cause));
    std::string flat = name + "." + flat_path(v.path);
    if (flat.size() <= name_max) return std::string(files_dir) + "/" + flat;
    return std::string(files_dir) + v.path + "/" + name;
}

VersionStore::VersionStore(Options options)
    : dir_(std::move(options.dir)), retention_(options.retention), clock_(std::move(options.clock)) {}

FsResult<std::shared_ptr<VersionStore>> VersionStore::open(Options options)
{
    bool thin_itself = options.thin_itself;
    std::shared_ptr<VersionStore> store(new VersionStore(std::move(options)));
    if (auto loaded = store->load(); !loaded) return loaded.error();
    if (thin_itself) store->thinner_ = std::thread([raw = store.get()] { raw->thinning_loop(); });
    return store;
}

VersionStore::~VersionStore()
{
    if (thinner_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thinner_.join();
    }
    if (root_fd_ >= 0) ::close(root_fd_);
}

FsResult<Done> VersionStore::load()
{
    if (dir_.empty() || dir_.front() != '/') return fs::error_of(EINVAL);
    if (auto made = make_dirs(AT_FDCWD, dir_); !made) return made;
    root_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) return fs::last_error();
    for (auto sub : {files_dir, tmp_dir})
        if (auto made = make_dir(root_fd_, std::string(sub)); !made) return made;
    clear_dir(root_fd_, std::string(tmp_dir).c_str());
    auto files = open_dir(root_fd_, std::string(files_dir).c_str());
    if (!files) return fs::last_error();
    std::vector<Found> found;
    walk(files.get(), "", found);
    for (const auto& [v, at] : found) {
        // A store made when every file had a folder of its own: its versions move to where they go now,
        // one rename each, so a kill on the way leaves each under one name or the other.
        if (auto to = file_of(v); at != to) {
            if (::renameat(root_fd_, at.c_str(), root_fd_, to.c_str()) != 0) continue;  // left out until the next open
            remove_empty_folders(at);
        }
        add(v);
    }
    changed_ = true;  // the first round of thinning applies to what an earlier run kept
    return Done{};
}

std::int64_t VersionStore::now() const
{
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

FsResult<std::optional<Version>> VersionStore::keep(int dir, const char* name, std::string_view resource_path, Cause cause, bool copy)
{
    auto path = normal_path(resource_path);
    if (!path) return fs::error_of(EINVAL);
    // A file replaced meanwhile by another writer cannot be linked once its last name is gone (ENOENT):
    // then what took its name is kept, as it is what this change is about to replace.
    // A write in place goes through a symbolic link to its target, so its copy does too; a rename or an
    // unlink replaces the link itself, which is no version.
    int follow = copy ? 0 : AT_SYMLINK_NOFOLLOW;
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (::fstatat(dir, name, &st, follow) != 0) {
            if (errno == ENOENT) return std::optional<Version>();
            return fs::last_error();
        }
        if (!S_ISREG(st.st_mode)) return std::optional<Version>();
        auto time = now();
        Version v{new_id(time), *path, time, static_cast<std::uint64_t>(st.st_size), cause};
        // A file with other names may be changed through them later: it is copied, as across file systems.
        if (st.st_nlink > 1 || copy) return keep_copy(dir, name, std::move(v), copy);
        auto linked = keep_link(dir, name, v);
        if (!linked && linked.error() == std::errc::no_such_file_or_directory && attempt < 3) continue;
        if (!linked && linked.error() == std::errc::no_such_file_or_directory) return std::optional<Version>();
        if (!linked && is_copy_instead(linked.error().value())) return keep_copy(dir, name, std::move(v), false);
        if (!linked) return linked.error();
        add(v);
        return std::optional<Version>(std::move(v));
    }
}

FsResult<Done> VersionStore::keep_link(int dir, const char* name, const Version& v)
{
    std::string at = file_of(v);
    auto link = [&]() -> FsResult<Done> {
        if (fs::injected(fs::Call::rename) || ::linkat(dir, name, root_fd_, at.c_str(), 0) != 0) return fs::last_error();
        return Done{};
    };
    auto linked = link();
    if (linked || linked.error() != std::errc::no_such_file_or_directory) return linked;
    // The file's folder in the store may be missing (new, or just emptied by thinning).
    if (auto made = make_dirs(root_fd_, at.substr(0, at.rfind('/'))); !made) return made;
    return link();
}

FsResult<std::optional<Version>> VersionStore::keep_copy(int dir, const char* name, Version v, bool follow)
{
    fs::Fd source(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
    if (!source && errno == ENOENT) return std::optional<Version>();
    if (!source) return fs::last_error();
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return fs::last_error();
    if (!S_ISREG(st.st_mode)) return std::optional<Version>();
    v.size = static_cast<std::uint64_t>(st.st_size);
    std::string at = file_of(v);
    std::string part = std::string(tmp_dir) + "/" + v.id;
    fs::Fd out(::openat(root_fd_, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (!out) return fs::last_error();
    auto copied = fs::copy_contents(source.get(), out.get());
    if (copied) copied = make_dirs(root_fd_, at.substr(0, at.rfind('/')));
    if (copied && (fs::injected(fs::Call::rename) || ::renameat(root_fd_, part.c_str(), root_fd_, at.c_str()) != 0))
        copied = fs::last_error();
    if (!copied) {
        ::unlinkat(root_fd_, part.c_str(), 0);
        return copied.error();
    }
    add(v);
    return std::optional<Version>(std::move(v));
}

std::optional<Version> KeepOld::operator()(int dir, const char* name) const
{
    if (!store) return std::nullopt;
    auto kept = store->keep(dir, name, path, cause, copy);
    return kept ? std::move(*kept) : std::nullopt;
}

Version VersionStore::version_of(const std::string& path, const Kept& kept)
{
    return Version{id_of(kept.time, kept.tag), path, kept.time, kept.size, kept.cause};
}

void VersionStore::add(const Version& v)
{
    auto key = parse_id(v.id);
    if (!key) return;
    Kept kept{key->first, key->second, v.cause, v.size};
    {
        std::lock_guard lock(mutex_);
        auto& versions = by_path_[v.path];
        auto at = std::upper_bound(versions.begin(), versions.end(), kept,
                                   [](const Kept& a, const Kept& b) { return a.key() < b.key(); });
        versions.insert(at, kept);
        total_ += v.size;
        changed_ = true;
    }
    wake_.notify_one();
}

std::vector<Version> VersionStore::history(std::string_view path) const
{
    auto normal = normal_path(path);
    std::vector<Version> out;
    std::lock_guard lock(mutex_);
    auto it = normal ? by_path_.find(*normal) : by_path_.end();
    if (it == by_path_.end()) return out;
    for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) out.push_back(version_of(it->first, *v));
    return out;
}

std::vector<Version> VersionStore::removed() const
{
    std::vector<Version> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, versions] : by_path_)
            for (const Kept& v : versions)
                if (v.cause == Cause::remove) out.push_back(version_of(path, v));
    }
    std::sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return a.id > b.id; });
    return out;
}

std::optional<Version> VersionStore::find(std::string_view id) const
{
    auto key = parse_id(id);
    if (!key) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (const auto& [path, versions] : by_path_)
        for (const Kept& v : versions)
            if (v.key() == *key) return version_of(path, v);
    return std::nullopt;
}

std::uint64_t VersionStore::total_size() const
{
    std::lock_guard lock(mutex_);
    return total_;
}

void VersionStore::thin()
{
    std::vector<Version> going;
    {
        std::lock_guard lock(mutex_);
        std::vector<Aged> all;
        std::vector<std::pair<const std::string*, const Kept*>> whose;
        std::size_t file = 0;
        for (const auto& [path, versions] : by_path_) {
            for (const Kept& v : versions) {
                all.push_back(Aged{file, v.time, v.size});
                whose.emplace_back(&path, &v);
            }
            ++file;
        }
        for (std::size_t i : versions_to_drop(all, now(), retention_))
            going.push_back(version_of(*whose[i].first, *whose[i].second));
    }
    drop(going);
}

void VersionStore::drop(const std::vector<Version>& versions)
{
    for (const Version& v : versions) {
        std::string at = file_of(v);
        if (::unlinkat(root_fd_, at.c_str(), 0) != 0 && errno != ENOENT) continue;
        {
            std::lock_guard lock(mutex_);
            auto it = by_path_.find(v.path);
            auto key = parse_id(v.id);
            if (it != by_path_.end() && key) {
                auto& kept = it->second;
                auto gone = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.key() == *key; });
                if (gone != kept.end()) {
                    total_ -= gone->size;
                    kept.erase(gone);
                }
                if (kept.empty()) by_path_.erase(it);
            }
        }
        remove_empty_folders(at);
    }
}

void VersionStore::remove_empty_folders(const std::string& at) const
{
    // Up to the top; a folder still in use stops it.
    for (auto slash = at.rfind('/'); slash > files_dir.size(); slash = at.rfind('/', slash - 1))
        if (::unlinkat(root_fd_, at.substr(0, slash).c_str(), AT_REMOVEDIR) != 0) break;
}

void VersionStore::thinning_loop()
{
    // A burst of saves is thinned once it settles, not once per save: each round looks at every version.
    constexpr auto settle = std::chrono::seconds(2);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::hours(1), [this] { return changed_ || stopping_; });
        if (!stopping_ && changed_) wake_.wait_for(lock, settle, [this] { return stopping_; });
        if (stopping_) break;
        changed_ = false;
        lock.unlock();
        thin();
        ::malloc_trim(0);  // the round's copy of the index lived in this thread's own arena
        lock.lock();
    }
}

}  // namespace kovo::storage
