#pragma once
// A refusal of the editor's APIs: a status with a short plain-text reason the page can show.

#include "common/message.hpp"

#include <string_view>
#include <system_error>

namespace kovo::fileapi {

struct Refusal {
    int status;
    std::string_view reason;
    bool must_close = false;
};

// The answer: "text/plain; charset=utf-8", the reason as the whole body, "connection: close" when closing.
Response refusal_answer(const Refusal& refusal);

// A file-system error with the status WebDAV gives it (403, 404, 507 ...) and a reason for that status;
// closing as WebDAV's error answer would be.
Refusal storage_refusal(std::error_code ec);

}  // namespace kovo::fileapi
