/*
 * Matches a connection's first bytes against the HTTP/2 preface: any differing byte settles
 * HTTP/1, a mere beginning (even nothing) stays undecided.
 */
#include "http/protocol_detection.hpp"

namespace kovo::http {

namespace {

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

Opening opening_of(std::string_view first_bytes)
{
    if (!h2_preface.starts_with(first_bytes.substr(0, h2_preface.size()))) return Opening::http1;
    if (first_bytes.size() >= h2_preface.size()) return Opening::http2;
    return Opening::undecided;
}

}  // namespace kovo::http
