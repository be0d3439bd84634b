#pragma once

#include <string>

namespace cx::test {

// This test process's private folder; CXCRYPT_REGISTRY and CXCRYPT_RUNTIME_DIR
// point inside it.
const std::string &scratch_dir();

// Lets other accounts into this test's scratch folder and, with_runtime, into
// the runtime folder inside it too (mode 0755: they may look, not write).
// True when every folder took the mode.
bool open_scratch_to_others(bool with_runtime = false);

// Replaces this test's settings store with the keys and values of a whole
// regedit text ("Windows Registry Editor Version 5.00", then keys); an empty
// text leaves the store empty. On POSIX the text becomes the hive file; on
// Windows, whose store is the registry, it is imported (a malformed text
// leaves the store empty).
void write_settings_store(const std::string &reg_text);
// The settings store as text in the hive file's format: the hive file on
// POSIX, an export of the registry store on Windows.
std::string read_settings_store();

// Removes an environment variable.
void unset_env(const char *name);

// The folder of the NIST known-answer files, or empty when this checkout has
// none beside it.
std::string vectors_dir();

}  // namespace cx::test

// Skips the current test when the known-answer folder is absent.
#define CX_REQUIRE_VECTORS()                                                              \
    do {                                                                                  \
        if (::cx::test::vectors_dir().empty())                                            \
            GTEST_SKIP() << "known-answer folder " CXCRYPT_VECTORS_DIR " is not present"; \
    } while (0)
