#include "http/http2_memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kovo::http::h2 {
namespace {

// nghttp2 keeps what it stored across realloc, and reads calloc's blocks as zeros.
TEST(SessionMemory, ReallocKeepsTheBytesAcrossClassesAndIntoMalloc)
{
    SessionMemory memory;
    nghttp2_mem* mem = memory.mem();
    // from size, to size: within a class, to a larger class, from a class to malloc, within malloc, and back
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {10, 40}, {40, 1000}, {1000, 100000}, {100000, 300000}, {300000, 20}, {0, 64}};
    for (auto [from, to] : cases) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        auto* block = static_cast<char*>(mem->malloc(from, mem->mem_user_data));
        ASSERT_NE(block, nullptr);
        std::string written(from, '\0');
        for (std::size_t i = 0; i < from; ++i) written[i] = char('a' + i % 26);
        std::memcpy(block, written.data(), from);
        auto* grown = static_cast<char*>(mem->realloc(block, to, mem->mem_user_data));
        ASSERT_NE(grown, nullptr);
        std::size_t kept = std::min(from, to);
        EXPECT_EQ(std::string(grown, kept), written.substr(0, kept));
        std::memset(grown, 'x', to);  // the whole new size is usable
        mem->free(grown, mem->mem_user_data);
    }
}

TEST(SessionMemory, ReusedBlocksComeBackZeroedByCalloc)
{
    SessionMemory memory;
    nghttp2_mem* mem = memory.mem();
    auto* block = static_cast<char*>(mem->malloc(200, mem->mem_user_data));
    std::memset(block, 'x', 200);
    mem->free(block, mem->mem_user_data);
    auto* again = static_cast<char*>(mem->calloc(25, 8, mem->mem_user_data));
    EXPECT_EQ(again, block);  // the freed block is reused
    EXPECT_EQ(std::string(again, 200), std::string(200, '\0'));
    mem->free(again, mem->mem_user_data);
    mem->free(nullptr, mem->mem_user_data);
}

}  // namespace
}  // namespace kovo::http::h2
