#pragma once
// Which protocol a connection speaks, told from its first bytes: HTTP/2 by prior knowledge opens with the
// connection preface (RFC 9113 §3.4), anything else is HTTP/1.x. Serving the first bytes stays with the
// HTTP/1 connection, which reads them (http1_session.cpp).

#include <string_view>

namespace kovo::http {

enum class Opening {
    http1,
    http2,
    undecided,  // the bytes so far are a proper start of the preface: read more
};

Opening opening_of(std::string_view first_bytes);

}  // namespace kovo::http
