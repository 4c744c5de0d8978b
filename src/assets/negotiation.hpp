#pragma once
// What a request for an embedded file says about the answer it can take: the compressed forms its
// "accept-encoding" admits, and whether its "if-none-match" already holds the form's tag.

#include "common/message.hpp"

#include <string_view>

namespace kovo {

struct AcceptedCodings {
    bool brotli = false;
    bool gzip = false;
};

// A coding is accepted when "accept-encoding" names it ("x-gzip" for gzip), or "*" stands for it,
// with a q-value above 0. An element whose q-value is malformed counts as absent.
AcceptedCodings accepted_codings(const Headers& request);

// "if-none-match" is "*" or lists `tag` (quoted, strong); compared weakly, so W/ before a tag is ignored.
bool none_match_hits(const Headers& request, std::string_view tag);

}  // namespace kovo
