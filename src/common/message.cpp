#include "common/message.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <boost/asio/use_awaitable.hpp>

namespace kovo {

// A block of text and field tables; addresses in it never move, so the views stay valid.
struct Headers::Block {
    Block* next;
    std::size_t capacity;
    std::size_t used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {
// An answer collects a dozen fields or so, one by one; their table and the little text that is not
// a literal fit the first block, so a usual message needs one block for all its fields.
constexpr std::uint32_t usual_fields = 16;
constexpr std::size_t first_block = 1024;  // its capacity for fields and text

// First blocks freed on a thread wait there for the next message, as Asio keeps coroutine frames, so
// a steady stream of requests allocates nothing for its fields. The flag is trivially destructible:
// it can still be read while the thread's other objects are destroyed, after the cache is gone.
thread_local bool cache_gone = false;
struct BlockCache {
    static constexpr int slots = 4;
    void* blocks[slots];
    int count = 0;
    ~BlockCache()
    {
        while (count > 0) ::operator delete(blocks[--count]);
        cache_gone = true;
    }
};
thread_local BlockCache cache;

// `capacity` is a block's room for fields and text, `bytes` its whole size.
void* take_block(std::size_t capacity, std::size_t bytes)
{
    if (capacity == first_block && !cache_gone && cache.count > 0) return cache.blocks[--cache.count];
    return ::operator new(bytes);
}

void give_block(void* block, std::size_t capacity)
{
    if (capacity == first_block && !cache_gone && cache.count < BlockCache::slots) cache.blocks[cache.count++] = block;
    else ::operator delete(block);
}
}  // namespace

Headers::Headers(const Headers& other)
{
    for (const auto& h : other) add(h.name, h.value);
}

Headers::Headers(Headers&& other) noexcept
    : fields_(std::exchange(other.fields_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), blocks_(std::exchange(other.blocks_, nullptr))
{
}

Headers& Headers::operator=(const Headers& other)
{
    if (this != &other) *this = Headers(other);
    return *this;
}

Headers& Headers::operator=(Headers&& other) noexcept
{
    if (this == &other) return *this;
    release();
    fields_ = std::exchange(other.fields_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    blocks_ = std::exchange(other.blocks_, nullptr);
    return *this;
}

Headers::~Headers() { release(); }

void Headers::release()
{
    while (blocks_) {
        Block* next = blocks_->next;
        give_block(blocks_, blocks_->capacity);
        blocks_ = next;
    }
    fields_ = nullptr;
    size_ = capacity_ = 0;
}

// Each block is at least twice the one before, so the space lost at block ends, and by copies that
// outgrow their place (a field table, a joined value), stays within the size of what is stored.
Headers::Block* Headers::new_block(std::size_t at_least)
{
    std::size_t capacity = std::max({at_least, first_block, blocks_ ? 2 * blocks_->capacity : 0});
    auto* block = static_cast<Block*>(take_block(capacity, sizeof(Block) + capacity));
    *block = Block{blocks_, capacity, 0};
    blocks_ = block;
    return block;
}

char* Headers::allocate(std::size_t bytes, std::size_t align)
{
    if (blocks_) {
        std::size_t at = (blocks_->used + align - 1) / align * align;
        if (at + bytes <= blocks_->capacity) {
            blocks_->used = at + bytes;
            return blocks_->data() + at;
        }
    }
    Block* block = new_block(bytes);
    block->used = bytes;
    return block->data();
}

std::string_view Headers::keep(Text text)
{
    if (text.lasting_ || text.view_.empty()) return text.view_;
    char* copy = allocate(text.view_.size(), 1);
    std::memcpy(copy, text.view_.data(), text.view_.size());
    return {copy, text.view_.size()};
}

void Headers::add(Text name, Text value)
{
    if (size_ == capacity_) {
        std::uint32_t grown = capacity_ ? 2 * capacity_ : usual_fields;
        auto* table = reinterpret_cast<Header*>(allocate(grown * sizeof(Header), alignof(Header)));
        std::uninitialized_copy(fields_, fields_ + size_, table);
        fields_ = table;
        capacity_ = grown;
    }
    Header field{keep(name), keep(value)};
    new (fields_ + size_) Header(field);
    ++size_;
}

Header* Headers::first_named(std::string_view name)
{
    for (Header* h = fields_; h != fields_ + size_; ++h)
        if (iequals(h->name, name)) return h;
    return nullptr;
}

void Headers::set(Text name, Text value)
{
    Header* first = first_named(name.view_);
    if (!first) {
        add(name, value);
        return;
    }
    first->value = keep(value);
    Header* kept = std::remove_if(first + 1, fields_ + size_, [&](const Header& h) { return iequals(h.name, name.view_); });
    size_ = static_cast<std::uint32_t>(kept - fields_);
}

void Headers::join(Text name, std::string_view separator, std::string_view value)
{
    Header* first = first_named(name.view_);
    if (!first) {
        add(name, value);
        return;
    }
    std::string_view old = first->value;
    std::size_t extra = separator.size() + value.size();
    char* at;
    if (blocks_ && old.data() + old.size() == blocks_->data() + blocks_->used &&
        blocks_->used + extra <= blocks_->capacity) {
        at = const_cast<char*>(old.data());  // the value ends where the free space starts: grow it there
        blocks_->used += extra;
    } else {
        // Moved to a block with room for as much again, so repeated joins copy each byte a few times.
        std::size_t need = old.size() + extra;
        if (!blocks_ || blocks_->capacity - blocks_->used < need) new_block(2 * need);
        at = allocate(need, 1);
        std::memcpy(at, old.data(), old.size());
    }
    std::memcpy(at + old.size(), separator.data(), separator.size());
    std::memcpy(at + old.size() + separator.size(), value.data(), value.size());
    first->value = {at, old.size() + extra};
}

void Headers::erase(std::string_view name)
{
    Header* kept = std::remove_if(fields_, fields_ + size_, [&](const Header& h) { return iequals(h.name, name); });
    size_ = static_cast<std::uint32_t>(kept - fields_);
}

std::optional<std::string_view> Headers::find(std::string_view name) const
{
    for (const auto& h : *this)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const
{
    std::vector<std::string_view> out;
    for (const auto& h : *this)
        if (iequals(h.name, name)) out.push_back(h.value);
    return out;
}

std::size_t Headers::count(std::string_view name) const
{
    std::size_t n = 0;
    for (const auto& h : *this) n += iequals(h.name, name);
    return n;
}

std::string_view Request::path() const
{
    std::string_view t = target;
    t = t.substr(0, t.find('?'));
    return t.empty() ? std::string_view("/") : t;
}

Response Response::text(int status, std::string_view body)
{
    Response res;
    res.status = status;
    res.headers.add("content-type", "text/plain; charset=utf-8");
    res.body = std::string(body);
    return res;
}

namespace {
class BodyCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "body"; }
    std::string message(int value) const override
    {
        return value == ended_early ? "partial message" : "length limit exceeded";
    }
    static constexpr int too_large = 1, ended_early = 2;
};
}  // namespace

const std::error_category& body_category()
{
    static const BodyCategory category;
    return category;
}

std::error_code body_too_large() { return {BodyCategory::too_large, body_category()}; }
std::error_code body_ended_early() { return {BodyCategory::ended_early, body_category()}; }

asio::awaitable<Result<std::string, std::error_code>> read_all(BodyReader& body, std::size_t limit)
{
    std::string all;
    for (;;) {
        auto piece = co_await body.read();
        if (!piece) co_return piece.error();
        if (piece->empty()) co_return all;
        if (piece->size() > limit - all.size()) co_return body_too_large();
        all.append(*piece);
    }
}

}  // namespace kovo
