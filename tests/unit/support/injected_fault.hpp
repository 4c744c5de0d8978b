#pragma once
// One storage call made to fail, for as long as the object lives.

#include "storage/fs_calls.hpp"

namespace kovo::testing {

using storage::fs::Call;

class InjectedFault {
public:
    // The nth call of kind `call` from now on (1: the next one) fails with `error`.
    InjectedFault(Call call, int nth, int error) { storage::fs::inject_fault(call, nth, error); }
    ~InjectedFault() { storage::fs::clear_fault(); }
    InjectedFault(const InjectedFault&) = delete;
    InjectedFault& operator=(const InjectedFault&) = delete;
};

}  // namespace kovo::testing
