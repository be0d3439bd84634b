# The Windows build (MinGW-w64, cmake/toolchain-mingw64.cmake): CXCryptDLL.dll
# with OpenSSL's DLLs beside it, and everything run through Wine in a prefix of
# the build folder's own.
set(CXCRYPT_MINGW_OPENSSL_DIR "" CACHE PATH
    "Folder of the OpenSSL build for mingw64 (scripts/build-openssl-mingw)")
if(NOT CXCRYPT_MINGW_OPENSSL_DIR OR NOT EXISTS ${CXCRYPT_MINGW_OPENSSL_DIR}/bin/libcrypto-3-x64.dll)
  message(FATAL_ERROR "CXCRYPT_MINGW_OPENSSL_DIR must name the folder that scripts/build-openssl-mingw prints")
endif()
set(OPENSSL_ROOT_DIR ${CXCRYPT_MINGW_OPENSSL_DIR})
set(OPENSSL_USE_STATIC_LIBS OFF)
if(NOT CXCRYPT_FIPS_MODULE_DIR)
  set(CXCRYPT_FIPS_MODULE_DIR ${CXCRYPT_MINGW_OPENSSL_DIR}/fips CACHE PATH "" FORCE)
endif()

# Every program and DLL in one folder, as an installation folder holds them:
# Windows finds a program's DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CXCRYPT_WINDOWS_BIN_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
foreach(dll libcrypto-3-x64.dll libssl-3-x64.dll)
  configure_file(${CXCRYPT_MINGW_OPENSSL_DIR}/bin/${dll} ${CXCRYPT_WINDOWS_BIN_DIR}/${dll} COPYONLY)
endforeach()

# The compiler's own runtime goes into each binary, so that only OpenSSL's
# DLLs need to ship beside the library.
add_link_options(-static)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# The variables that move the settings store, the pipe and the machine-wide
# objects (CXCRYPT_REGISTRY, CXCRYPT_RUNTIME_DIR) and the daemon's options
# that set them exist only in the build the tests run under Wine: a release
# DLL in a host's process never lets the environment steer it.
option(CXCRYPT_TEST_SWITCHES "Windows: honour the test variables that redirect settings, pipe and objects"
       ${CXCRYPT_BUILD_TESTS})
if(CXCRYPT_TEST_SWITCHES)
  add_compile_definitions(CXCRYPT_TEST_SWITCHES=1)
else()
  add_compile_definitions(CXCRYPT_TEST_SWITCHES=0)
endif()

# The fourth field of every file version: each build is told apart, and a
# rebuild of one version carries newer files. By default the number of
# commits of the checkout (0 outside a git checkout).
set(CXCRYPT_BUILD_NUMBER "" CACHE STRING "Windows: build number, the last field of the file versions (0 to 65535)")
if(CXCRYPT_BUILD_NUMBER STREQUAL "")
  execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE CXCRYPT_FILE_BUILD OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR NOT CXCRYPT_FILE_BUILD MATCHES "^[0-9]+$")
    set(CXCRYPT_FILE_BUILD 0)
  endif()
else()
  set(CXCRYPT_FILE_BUILD ${CXCRYPT_BUILD_NUMBER})
endif()
if(NOT CXCRYPT_FILE_BUILD MATCHES "^[0-9]+$" OR CXCRYPT_FILE_BUILD GREATER 65535)
  message(FATAL_ERROR "CXCRYPT_BUILD_NUMBER must be a number from 0 to 65535")
endif()

# Wine: a private prefix (never the home folder's), quiet, and the bin folder
# on the DLL search path for programs copied elsewhere.
set(CXCRYPT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of this build's tests")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${CXCRYPT_WINEPREFIX} WINEDEBUG=-all
    WINEPATH=${CXCRYPT_WINDOWS_BIN_DIR} ${CMAKE_CROSSCOMPILING_EMULATOR})
# Tests are listed when ctest runs (under the running wineserver), not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Header-only CLI11 from the build machine (see cmake/mingw/CLI11Config.cmake).
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "" FORCE)

# Writes the DLL's module-definition file from the version script's names:
# exported by name, ordinals 1 to N in the names' alphabetical (byte) order,
# so the two export lists can never disagree.
include(${CMAKE_CURRENT_LIST_DIR}/export_names.cmake)
function(cxcrypt_write_def map def library)
  cxcrypt_export_names(names ${map})
  set(text "LIBRARY ${library}\nEXPORTS\n")
  set(ordinal 0)
  foreach(name IN LISTS names)
    math(EXPR ordinal "${ordinal} + 1")
    string(APPEND text "    ${name} @${ordinal}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${def} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
endfunction()

# Version resources, the import library and the installation folder, once
# every target exists (windows/windows.cmake).
enable_language(RC)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${CMAKE_SOURCE_DIR}/windows/windows.cmake)
