# Debian's hardening build flags (what dpkg-buildflags gives with
# hardening=+all: stack protector, fortified libc calls, format checks, a
# read-only relocation table bound at start-up) for the library and the
# programs of every Linux build that is not sanitised, so the packages and
# `make install` get them whoever builds. The folders of the sources and the
# build are mapped to "." in debug information and __FILE__, so that two
# builds of one commit in two folders give the same bytes.
option(CXCRYPT_HARDENING "Build with Debian's hardening flags and map the build's folders away" ON)
if(WIN32 OR NOT CXCRYPT_HARDENING OR CXCRYPT_SANITIZE OR CXCRYPT_FUZZ)
  return()
endif()

add_compile_options(-fstack-protector-strong -Werror=format-security
  # The checks need the optimiser: glibc warns without it.
  "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>"
  # The last map given is tried first: the build folder may lie inside the
  # source folder.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
add_link_options(-Wl,-z,relro -Wl,-z,now)
# A binary whose run path changes at install is linked again with the
# installed one rather than edited in place: the linker's build ID covers the
# run path, and the build tree's names the build's folder
# (cmake/install.cmake makes the relinked files for a bare cmake --install).
set(CMAKE_NO_BUILTIN_CHRPATH ON)
