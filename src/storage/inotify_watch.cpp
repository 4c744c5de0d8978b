// inotify, non-blocking, read only when a caller is about to trust what it knows.
#include "storage/inotify_watch.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kovo::storage {

namespace {

// Everything that changes a name, a file's contents or metadata, or the directory itself.
constexpr std::uint32_t watched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::optional<int> watch(int fd, const char* path, std::uint32_t mask)
{
    if (fd < 0) return std::nullopt;
    int wd = ::inotify_add_watch(fd, path, mask);
    if (wd < 0) return std::nullopt;
    return wd;
}

}  // namespace

InotifyWatch::InotifyWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

InotifyWatch::~InotifyWatch()
{
    if (fd_ >= 0) ::close(fd_);
}

std::optional<int> InotifyWatch::add(const char* path) { return watch(fd_, path, watched); }

std::optional<int> InotifyWatch::add_names(const char* path)
{
    // Never in place of a watch the directory has already: that one's mask would shrink to this.
    return watch(fd_, path, IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_CREATE);
}

void InotifyWatch::remove(int wd)
{
    if (fd_ >= 0) ::inotify_rm_watch(fd_, wd);
}

bool InotifyWatch::pending() const
{
    if (fd_ < 0) return false;
    int queued = 0;
    return ::ioctl(fd_, FIONREAD, &queued) != 0 || queued > 0;
}

bool InotifyWatch::drain(const std::function<void(const Event&)>& on_event)
{
    if (fd_ < 0) return false;
    alignas(inotify_event) char buffer[16384];
    bool complete = true;
    for (;;) {
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return complete && errno == EAGAIN;
        if (got == 0) return false;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event header;
            std::memcpy(&header, buffer + at, sizeof header);
            const char* name = buffer + at + sizeof header;
            at += sizeof header + header.len;
            if (header.mask & IN_Q_OVERFLOW) {
                complete = false;
                continue;
            }
            on_event(Event{header.wd, header.mask, header.len ? std::string_view(name) : std::string_view(),
                           header.cookie});
        }
    }
}

}  // namespace kovo::storage
