#include "server/password_source.hpp"

#include "common/utf8.hpp"
#include "server/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kovo {

namespace {

// A password is a line of text; anything longer is not one (a wrong file, /dev/zero).
constexpr std::size_t max_line = 4096;

}  // namespace

std::string read_password_file(const std::string& path)
{
    const std::string what = "the password file " + to_utf8_lossy(path);
    auto os_failure = [&] { return std::runtime_error(what + ": " + describe_os_error({errno, std::generic_category()})); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_failure();
    std::string text;
    char buf[512];
    while (text.find('\n') == std::string::npos && text.size() <= max_line) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto failure = os_failure();
            ::close(fd);
            throw failure;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > max_line) throw std::runtime_error(what + " has a first line of more than 4096 bytes");
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) throw std::runtime_error(what + " has no password on its first line");
    if (check_utf8(line)) throw std::runtime_error(what + " is not UTF-8 text");
    return line;
}

void hide_argument(int argc, char** argv, ArgPosition at)
{
    constexpr std::string_view mask = "********";
    // The kernel shows the bytes from argv[0] to the end of the last argument: rewrite that area with
    // the mask in place of the value and pad with NULs when the mask is the shorter.
    std::string image;
    bool back_to_back = true;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i > 0 && argv[i] != argv[i - 1] + std::strlen(argv[i - 1]) + 1) back_to_back = false;
        image += static_cast<std::size_t>(i) == at.index ? std::string(arg.substr(0, at.offset)) + std::string(mask) : std::string(arg);
        image += '\0';
    }
    char* area = argv[0];
    std::size_t area_size = static_cast<std::size_t>(argv[argc - 1] + std::strlen(argv[argc - 1]) + 1 - area);
    if (back_to_back && image.size() <= area_size) {
        std::memcpy(area, image.data(), image.size());
        std::memset(area + image.size(), 0, area_size - image.size());
    } else {
        char* value = argv[at.index] + at.offset;
        std::memset(value, '*', std::strlen(value));
    }
}

}  // namespace kovo
