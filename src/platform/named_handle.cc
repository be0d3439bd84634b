// The moves and the end of a named-object handle; close() is the system's.
#include <utility>

#include "platform/named_object.h"

namespace cx::os::detail {

named_handle::named_handle(named_handle &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}

named_handle &named_handle::operator=(named_handle &&other) noexcept {
    if (this != &other) {
        close();
        obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
}

named_handle::~named_handle() { close(); }

}  // namespace cx::os::detail
