// Partial-failure answers of DELETE, COPY and MOVE, and the status lines of multistatus bodies.

#include "webdav/multistatus_report.hpp"

#include "common/reason_phrase.hpp"
#include "webdav/namespaces.hpp"
#include "webdav/paths.hpp"
#include "webdav/xml_out.hpp"

namespace kovo::webdav {

namespace {

// Hrefs come from resource_url, which encodes every byte XML would need escaped.
std::string multistatus_body(const Report& report)
{
    std::string body(xml_declaration);
    body += "\n";
    append_multistatus_open(body, 0);
    body += "\n";
    for (const auto& item : report) {
        // No body says "No Content" about one member among others.
        int status = item.status.status == 204 ? 200 : item.status.status;
        body += "  <D:response>\n    <D:href>" + resource_url(item.path) + "</D:href>\n    <D:status>" +
                status_line(status) + "</D:status>\n  </D:response>\n";
    }
    body.append(multistatus_close).append("\n");
    return body;
}

}  // namespace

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
