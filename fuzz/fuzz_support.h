// Shared pieces of the fuzz targets: a private settings store and runtime
// folder per process, and the check that turns a broken property into a
// finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace cx::fuzz {

// Creates a temporary folder (removed at exit) holding the settings store
// "hklm.reg" and the runtime folder "run" with its "pipe" and "global"
// folders, and points CXCRYPT_REGISTRY and CXCRYPT_RUNTIME_DIR at them.
// Returns the temporary folder.
const std::string &private_environment();

// Aborts with the message when a property the target checks does not hold,
// so that libFuzzer (or the replay driver) records the input.
void check(bool ok, const char *what);

// Reads the input front to back; past its end every read gives zero.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
    size_t left() const { return size_ - pos_; }
    const uint8_t *rest() const { return data_ + pos_; }
    void skip(size_t n) { pos_ += n < left() ? n : left(); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace cx::fuzz
