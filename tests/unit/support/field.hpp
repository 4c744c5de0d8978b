#pragma once
// A header field that owns its text, for test clients that build or parse heads themselves.

#include <string>

namespace kovo::testing {

struct Field {
    std::string name;
    std::string value;
};

}  // namespace kovo::testing
