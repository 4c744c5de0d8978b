// Partial-failure answers of DELETE, COPY and MOVE, and the reason phrases of status lines.

#include "webdav/multistatus_report.hpp"

#include "webdav/paths.hpp"

#include <utility>

namespace kovo::webdav {

namespace {

constexpr std::pair<int, std::string_view> reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
};

// Hrefs come from resource_url, which encodes every byte XML would need escaped.
std::string multistatus_body(const Report& report)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
    for (const auto& item : report) {
        // No body says "No Content" about one member among others.
        int status = item.status.status == 204 ? 200 : item.status.status;
        body += "  <D:response>\n    <D:href>" + resource_url(item.path) + "</D:href>\n    <D:status>" +
                status_line(status) + "</D:status>\n  </D:response>\n";
    }
    body += "</D:multistatus>\n";
    return body;
}

}  // namespace

std::string_view reason_phrase(int status)
{
    for (const auto& [code, phrase] : reason_phrases)
        if (code == status) return phrase;
    return {};
}

std::string status_line(int status)
{
    std::string line = "HTTP/1.1 " + std::to_string(status);
    if (auto phrase = reason_phrase(status); !phrase.empty()) line += " " + std::string(phrase);
    return line;
}

DavResult report_answer(std::string_view own_path, const Report& report)
{
    const auto& first = report.front();
    if (report.size() == 1 && without_trailing_slash(first.path) == without_trailing_slash(own_path)) {
        if (first.status.status >= 400) return first.status;
        return Response{first.status.status, {}, std::string()};
    }
    Response res{207, {}, multistatus_body(report)};
    res.headers.add("content-type", "application/xml; charset=utf-8");
    return res;
}

}  // namespace kovo::webdav
