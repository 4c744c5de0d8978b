/*
 * Turns the raw query of a request target into decoded values, and a decoded value into a resource
 * path or a refusal. Both query lookups share one walk over the pairs, which the callback's result
 * stops or continues. A path value is first checked for bytes the page cannot send, then
 * normalised, and the error status of that step picks the refusal.
 */
#include "fileapi/query_path.hpp"

#include "common/utf8.hpp"
#include "files/decoded_path.hpp"

#include <algorithm>

namespace kovo::fileapi {

namespace {

constexpr Refusal invalid_path{400, "Invalid path"};
constexpr Refusal outside_root{403, "The path leaves the content directory"};
constexpr Refusal too_long{414, "Path too long"};

std::string form_decode(std::string_view text)
{
    std::string spaced(text);
    // Must come before percent-decoding: "a+b%2Bc" becomes "a b+c", while the other order would
    // turn the escaped plus into a space too.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return files::percent_decode(spaced);
}

// Calls `take` with each decoded value of `key` until it returns false.
template <class Take>
void each_query_value(std::string_view query, std::string_view key, Take take)
{
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The query moves on before the pair is looked at, so the continue for an empty pair, as
        // in "a=1&&b=2", still makes progress.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) != key) continue;
        // A key without "=" counts as present with an empty value, so "?download" is found.
        if (!take(eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)))) return;
    }
}

}  // namespace

std::optional<std::string> query_value(std::string_view query, std::string_view key)
{
    std::optional<std::string> first;
    each_query_value(query, key, [&](std::string value) {
        first = std::move(value);
        return false;
    });
    return first;
}

std::vector<std::string> query_values(std::string_view query, std::string_view key)
{
    std::vector<std::string> values;
    each_query_value(query, key, [&](std::string value) {
        values.push_back(std::move(value));
        return true;
    });
    return values;
}

std::string_view query_of(std::string_view target)
{
    std::size_t question = target.find('?');
    return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

Result<std::string, Refusal> resource_path_of(std::string_view target, std::string_view key)
{
    auto value = query_value(query_of(target), key);
    // Only an absent key takes this shortcut; an empty value goes through the checks below.
    if (!value) return std::string("/");
    return resource_path_from(*value);
}

Result<std::string, Refusal> resource_path_from(std::string_view value)
{
    // The page can only send UTF-8 (encodeURIComponent); other bytes would be taken as U+FFFD there.
    if (!page_can_send(value)) return invalid_path;
    auto path = files::normalise_decoded_path(value);
    if (!path) {
        if (path.error().status == 414) return too_long;
        return path.error().status == 403 ? outside_root : invalid_path;
    }
    return std::move(*path);
}

bool page_can_send(std::string_view text)
{
    // A result from check_utf8 means the text is not valid UTF-8.
    if (check_utf8(text)) return false;
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

std::string_view page_path(std::string_view resource_path)
{
    return resource_path.substr(resource_path.starts_with('/') ? 1 : 0);
}

}  // namespace kovo::fileapi
