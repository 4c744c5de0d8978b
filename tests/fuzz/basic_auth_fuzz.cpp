// Base64 and Basic credentials: only canonical base64 decodes, and only the configured pair gets in.

#include "server/access.hpp"
#include "server/base64.hpp"

#include "fuzz_support.hpp"

namespace {

// Packs up to three bytes into 24 bits and writes them as four 6-bit digits, with '=' for each
// missing byte. Unused low bits stay zero, so each byte string has exactly one encoding: "Ma"
// gives "TWE=".
std::string encode_base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= std::uint8_t(bytes[i + 2]);
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

bool accepted(const kovo::AppState& state, std::string value)
{
    kovo::Headers headers;
    headers.add("Authorization", std::move(value));
    return bool(kovo::check_basic_auth(state, headers));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kovo;
    std::string_view input = fuzzing::as_text(data, size);
    // Re-encoding exposes a lax decoder: if "TWF=" decoded to "Ma" with its leftover bits ignored,
    // it would come back as "TWE=" and fail here.
    if (auto decoded = decode_base64(input))
        fuzzing::require(encode_base64(*decoded) == input, "only canonical base64 decodes");

    static const AppState with_password{.args = {.dav_user = "admin", .dav_pass = "secret"}};
    static const AppState without_password{.args = {.dav_user = "admin"}};
    const std::string good = "Basic " + encode_base64("admin:secret");
    // The raw input exercises the scheme as well; the prefixed one gets straight to the
    // credentials without the fuzzer having to find "Basic " first.
    for (std::string value : {std::string(input), "Basic " + std::string(input)}) {
        fuzzing::require(accepted(with_password, value) == (value == good), "only the configured pair passes");
        fuzzing::require(!accepted(without_password, value), "no password configured: nobody passes");
    }
    return 0;
}
