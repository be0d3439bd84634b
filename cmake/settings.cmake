# Settings fixed at build time. Values are hex strings; they reach the code as
# generated constants, never as literals in the sources.
set(CXCRYPT_ENTROPY_POOL_SEED
    "3f1c9a6b27e84d05b6a1f0c8e2d7394a5c8b1e6f0a2d4c7e9b3f5a1d8c6e2b40"
    CACHE STRING "Initial 32-byte entropy pool of the process random source (64 hex digits)")
set(CXCRYPT_X931_DEFAULT_KEY "8d2a4f6c1b3e5a7092c4e6f80a1b3d5f"
    CACHE STRING "Default AES-128 key of the X9.31 generator (32 hex digits)")
set(CXCRYPT_DAEMON_ACCOUNT "root" CACHE STRING
    "Account the crypto daemon runs as; clients refuse a pipe served by any other")
set(CXCRYPT_SERVER_SID "S-1-5-18" CACHE STRING
    "Windows: SID of the account the crypto daemon runs as (LocalSystem by default); clients refuse a pipe served by any other")
# The account the pipe client checks the daemon's process against.
if(WIN32)
  set(CXCRYPT_DAEMON_ACCOUNT_CHECKED "${CXCRYPT_SERVER_SID}")
else()
  set(CXCRYPT_DAEMON_ACCOUNT_CHECKED "${CXCRYPT_DAEMON_ACCOUNT}")
endif()

function(cxcrypt_check_hex name digits)
  string(LENGTH "${${name}}" len)
  if(NOT len EQUAL digits OR NOT "${${name}}" MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${name} must be ${digits} hex digits")
  endif()
endfunction()
cxcrypt_check_hex(CXCRYPT_ENTROPY_POOL_SEED 64)
cxcrypt_check_hex(CXCRYPT_X931_DEFAULT_KEY 32)

# "0a1b..." -> "0x0a, 0x1b, ..." for an initializer list.
function(cxcrypt_hex_to_bytes out hex)
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()
cxcrypt_hex_to_bytes(CXCRYPT_ENTROPY_POOL_SEED_BYTES "${CXCRYPT_ENTROPY_POOL_SEED}")
cxcrypt_hex_to_bytes(CXCRYPT_X931_DEFAULT_KEY_BYTES "${CXCRYPT_X931_DEFAULT_KEY}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
