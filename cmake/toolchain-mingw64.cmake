# Cross-build for 64-bit Windows with MinGW-w64 (the posix thread model, for
# std::thread and std::mutex). Tests and test discovery run under Wine.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DCXCRYPT_MINGW_OPENSSL_DIR=$(scripts/build-openssl-mingw | tail -n 1)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CXCRYPT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CXCRYPT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CXCRYPT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${CXCRYPT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${CXCRYPT_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${CXCRYPT_MINGW_TRIPLE}-objdump)

# The OpenSSL build of scripts/build-openssl-mingw (kept in the cache so that
# try_compile projects see it too).
set(CXCRYPT_MINGW_OPENSSL_DIR "$ENV{CXCRYPT_MINGW_OPENSSL_DIR}" CACHE PATH
    "Folder of the OpenSSL build for mingw64 (scripts/build-openssl-mingw)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CXCRYPT_MINGW_OPENSSL_DIR)

set(CMAKE_FIND_ROOT_PATH /usr/${CXCRYPT_MINGW_TRIPLE} ${CXCRYPT_MINGW_OPENSSL_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run through Wine: test discovery and ctest alike.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
