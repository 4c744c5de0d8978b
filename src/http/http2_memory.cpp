// Size-class free lists for one nghttp2 session. Each block carries its class in a header before it.

#include "http/http2_memory.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kovo::http::h2 {
namespace {

// Keeps the block after it aligned for any type, as malloc's are.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t size_class;  // `large` for a block from malloc
};
constexpr std::size_t large = ~std::size_t(0);

// Only for blocks that allocate() returned, and never for null: it steps back from the caller's
// pointer to the header in front.
BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

}  // namespace

// Class 0 is 1 << 6 = 64 bytes and class 6 is 1 << 12 = 4096, header included.
std::size_t SessionMemory::class_size(std::size_t size_class) { return std::size_t(1) << (smallest_shift + size_class); }

SessionMemory::~SessionMemory()
{
    // Frees just the spare blocks; one still in use is on no list, so the session must give its
    // blocks back first.
    for (Free* head : free_) {
        while (head) {
            Free* next = head->next;
            std::free(header_of(head));
            head = next;
        }
    }
}

void* SessionMemory::allocate(std::size_t size)
{
    // The header counts towards the class: if it takes 16 bytes, a request for 48 fits the 64-byte
    // class and one for 49 takes 128.
    std::size_t whole = size + sizeof(BlockHeader);
    std::size_t size_class = 0;
    while (size_class < classes && class_size(size_class) < whole) ++size_class;
    if (size_class == classes) {
        auto* header = static_cast<BlockHeader*>(std::malloc(whole));
        if (!header) return nullptr;
        header->size_class = large;
        return header + 1;
    }
    // A reused block still has the right class in its header, since the list link lies after it.
    if (Free* block = free_[size_class]) {
        free_[size_class] = block->next;
        spare_bytes_ -= class_size(size_class);
        return block;
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(class_size(size_class)));
    if (!header) return nullptr;
    header->size_class = size_class;
    return header + 1;
}

void SessionMemory::release(void* block)
{
    if (!block) return;
    std::size_t size_class = header_of(block)->size_class;
    // The test for large comes first because class_size() cannot shift by that value.
    if (size_class == large || spare_bytes_ + class_size(size_class) > kept_bytes) {
        std::free(header_of(block));
        return;
    }
    free_[size_class] = new (block) Free{free_[size_class]};
    spare_bytes_ += class_size(size_class);
}

void* SessionMemory::resize(void* block, std::size_t size)
{
    if (!block) return allocate(size);
    std::size_t size_class = header_of(block)->size_class;
    if (size_class == large) {
        // The header moves with the block, which stays large even when it shrinks. On failure the
        // old block remains valid.
        auto* header = static_cast<BlockHeader*>(std::realloc(header_of(block), size + sizeof(BlockHeader)));
        return header ? header + 1 : nullptr;
    }
    std::size_t room = class_size(size_class) - sizeof(BlockHeader);
    if (size <= room) return block;
    void* moved = allocate(size);
    if (!moved) return nullptr;
    // The size first asked for is not recorded, so all the old room is copied; it fits, as the new
    // size exceeds it.
    std::memcpy(moved, block, room);
    release(block);
    return moved;
}

void* SessionMemory::malloc_of(std::size_t size, void* self) { return static_cast<SessionMemory*>(self)->allocate(size); }

void SessionMemory::free_of(void* block, void* self) { static_cast<SessionMemory*>(self)->release(block); }

void* SessionMemory::calloc_of(std::size_t count, std::size_t size, void* self)
{
    if (size != 0 && count > std::size_t(-1) / size - sizeof(BlockHeader)) return nullptr;
    void* block = static_cast<SessionMemory*>(self)->allocate(count * size);
    // A block from a free list still holds old contents, so zeroing cannot be skipped.
    if (block) std::memset(block, 0, count * size);
    return block;
}

void* SessionMemory::realloc_of(void* block, std::size_t size, void* self)
{
    return static_cast<SessionMemory*>(self)->resize(block, size);
}

}  // namespace kovo::http::h2
