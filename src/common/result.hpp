#pragma once
// Errors as values: request code returns Result<T>; storage returns Result<T, std::error_code>.

#include <utility>
#include <variant>

namespace kovo {

// A failed request: the status of the short fixed answer, and whether the connection must close after it.
struct HttpError {
    int status;
    bool must_close = false;
};

template <class T, class E = HttpError>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    explicit operator bool() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

struct Done {};  // Result<Done> for operations with nothing to return

}  // namespace kovo
