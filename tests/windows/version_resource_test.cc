// The DLL and both programs carry a version resource of the project's
// version: Windows Installer replaces a file on upgrade by it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Reads the version resource of the DLL and both programs from their files and compares it with
// the version macros of the build. The whole resource is loaded into one buffer, where the fixed
// block and the named strings are looked up. All of them are copied into the struct, so it stays
// valid once the buffer is gone.
struct Version {
    VS_FIXEDFILEINFO fixed{};
    std::wstring description, product, file_version, original_name;
};

std::wstring string_value(const std::vector<char> &block, const wchar_t *name) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void *value = nullptr;
    UINT len = 0;
    // A missing string comes back empty, which the caller's comparisons then report. The zero
    // check also keeps len - 1 below from wrapping.
    if (!VerQueryValueW(block.data(), path.c_str(), &value, &len) || len == 0) return {};
    // The length counts the closing zero: cxcrypt.exe is reported as 12 characters, of which 11
    // are kept.
    return std::wstring(static_cast<const wchar_t *>(value), len - 1);
}

bool read_version(const std::string &file, Version &out) {
    // Widens byte by byte, which is right for ASCII paths only.
    std::wstring path(file.begin(), file.end());
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    if (size == 0) return false;
    std::vector<char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
    void *fixed = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block.data(), L"\\", &fixed, &len) || len < sizeof(VS_FIXEDFILEINFO)) return false;
    out.fixed = *static_cast<const VS_FIXEDFILEINFO *>(fixed);
    out.description = string_value(block, L"FileDescription");
    out.product = string_value(block, L"ProductName");
    out.file_version = string_value(block, L"FileVersion");
    out.original_name = string_value(block, L"OriginalFilename");
    return true;
}

TEST(VersionResource, DllAndProgramsCarryTheProjectVersion) {
    const struct {
        const char *path;
        const wchar_t *name;
        DWORD type;
    } files[] = {{CXCRYPT_LIBRARY_FILE, L"CXCryptDLL.dll", VFT_DLL},
                 {CXCRYPT_CLI_FILE, L"cxcrypt.exe", VFT_APP},
                 {CXCRYPT_DAEMON_FILE, L"cxcryptd.exe", VFT_APP}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        Version v;
        ASSERT_TRUE(read_version(f.path, v));
        EXPECT_EQ(v.fixed.dwSignature, 0xFEEF04BDu);
        // The major number fills the upper 16 bits and the minor the lower, so 3.2 would be
        // 0x00030002.
        EXPECT_EQ(v.fixed.dwFileVersionMS, DWORD(CXCRYPT_VERSION_MAJOR << 16 | CXCRYPT_VERSION_MINOR));
        EXPECT_EQ(v.fixed.dwFileVersionLS, DWORD(CXCRYPT_VERSION_PATCH << 16 | CXCRYPT_FILE_BUILD));
        EXPECT_EQ(v.fixed.dwProductVersionMS, v.fixed.dwFileVersionMS);
        EXPECT_EQ(v.fixed.dwFileType, f.type);
        EXPECT_EQ(v.file_version, CXCRYPT_FILE_VERSION_TEXT);
        EXPECT_EQ(v.product, L"CXCrypt");
        EXPECT_EQ(v.original_name, f.name);
        EXPECT_FALSE(v.description.empty());
    }
}

}  // namespace
