/*
 * Hands out the current HTTP date from a per-thread buffer, rewritten when time() returns a
 * different second, so threads share nothing and need no lock.
 */
#include "http/date_field.hpp"

#include "common/http_date.hpp"

#include <ctime>
#include <string>

namespace kovo::http {

std::string_view current_date()
{
    struct Formatted {
        // Differs from the present time, so a thread's first call formats.
        std::time_t second = -1;
        std::string text;
    };
    thread_local Formatted formatted;
    std::time_t now = std::time(nullptr);  // from the vDSO: no system call
    if (now != formatted.second) {
        formatted.second = now;
        formatted.text.clear();
        append_http_date(formatted.text, now);
    }
    return formatted.text;
}

}  // namespace kovo::http
