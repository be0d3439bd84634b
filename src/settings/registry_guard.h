// The registry calls' one rule for failures they did not expect: nothing
// throws out of the store.
#pragma once

#include <new>

#include "settings/registry.h"

namespace cx::os::detail {

// Runs body, turning an allocation failure into a status.
template <typename Body>
reg_status guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return reg_status::kOutOfMemory;
    } catch (...) {
        return reg_status::kIoError;
    }
}

}  // namespace cx::os::detail
