#pragma once
// The outcome of DELETE, COPY and MOVE: the items that failed, or the request's own resource with its
// success status, turned into a plain answer or an indented 207 multistatus.

#include "webdav/dav_request.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kovo::webdav {

struct ReportItem {
    std::string path;  // resource path; a directory's ends with "/"
    HttpError status;  // a success status (201, 204) only for the request's own resource
};

using Report = std::vector<ReportItem>;

// A report whose only item is the request's own resource (compared without a trailing "/") is answered
// by that status alone: an empty success answer, or the error answer for a failure. Anything else is the
// 207 multistatus listing every item in order. The report must not be empty.
DavResult report_answer(std::string_view own_path, const Report& report);

// "HTTP/1.1 403 Forbidden", as a multistatus D:status holds it.
std::string status_line(int status);

}  // namespace kovo::webdav
