#pragma once
// The memory one nghttp2 session allocates, kept by its connection: freed blocks of the small sizes go to
// free lists and serve the next stream's frames, header copies and stream records without a malloc.

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

namespace kovo::http::h2 {

class SessionMemory {
public:
    SessionMemory() = default;
    ~SessionMemory();
    SessionMemory(const SessionMemory&) = delete;
    SessionMemory& operator=(const SessionMemory&) = delete;

    // For nghttp2_session_server_new3; valid as long as this lives.
    nghttp2_mem* mem() { return &mem_; }

    void* allocate(std::size_t size);
    void release(void* block);
    void* resize(void* block, std::size_t size);

private:
    struct Free {
        Free* next;
    };
    // Size classes of 64 bytes to 4 KiB, each twice the last; larger blocks come from malloc.
    static constexpr std::size_t smallest_shift = 6, classes = 7;
    // Spare blocks kept in all, so that an idle connection holds little; more go back to malloc.
    static constexpr std::size_t kept_bytes = 64 * 1024;

    std::array<Free*, classes> free_{};
    std::size_t spare_bytes_ = 0;
    nghttp2_mem mem_{this, malloc_of, free_of, calloc_of, realloc_of};

    static std::size_t class_size(std::size_t size_class);  // with the header
    static void* malloc_of(std::size_t size, void* self);
    static void free_of(void* block, void* self);
    static void* calloc_of(std::size_t count, std::size_t size, void* self);
    static void* realloc_of(void* block, std::size_t size, void* self);
};

}  // namespace kovo::http::h2
