# CLI11 is header-only: the Windows build uses the build machine's copy of its
# headers, without putting the rest of /usr/include on the include path.
if(NOT TARGET CLI11::CLI11)
  find_path(CXCRYPT_CLI11_HEADER_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT CXCRYPT_CLI11_HEADER_DIR)
    message(FATAL_ERROR "CLI/CLI.hpp not found (package libcli11-dev)")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/cli11-include)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${CXCRYPT_CLI11_HEADER_DIR}/CLI ${dir}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
endif()
set(CLI11_FOUND TRUE)
