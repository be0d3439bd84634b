# `cpack -G DEB` in the build folder: the install components as the Debian
# packages a user of a shared library expects:
#   libcxcrypt1     the library (with the tmpfiles.d entry that makes its
#                   runtime folder at boot), named after its SONAME, so that a
#                   later major version installs beside it
#   libcxcrypt-dev  header, development link, pkg-config file, CMake package
#   cxcryptd        the crypto daemon, its systemd unit, the example settings
#   cxcrypt         the command line with the FIPS provider beside it
# cxcryptd's maintainer scripts enable and start its unit at install.
set(CPACK_PACKAGE_NAME cxcrypt)
set(CPACK_PACKAGE_VENDOR "CXCrypt developers")
set(CPACK_PACKAGE_CONTACT "CXCrypt developers <cxcrypt@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one synopsis on
# every package; each description's first line is its package's own.
# Installed under /usr into a staging folder (DESTDIR), so that the unit file
# names the daemon by its path in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# Strips the targets only: the FIPS module must keep the exact bytes that
# fipsmodule.cnf's checksum covers.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev daemon cli)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian revision 1 of the upstream version: the packages are not native.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(cxcrypt_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(cxcrypt_runtime_depends "libc6 (>= 2.34), libstdc++6 (>= 12), libssl3 (>= 3.0.0)")
set(cxcrypt_daemon_depends "${cxcrypt_runtime_depends}")
if(CXCRYPT_DAEMON_USES_LIBSYSTEMD)
  string(APPEND cxcrypt_daemon_depends ", libsystemd0")
endif()

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libcxcrypt${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${cxcrypt_runtime_depends}")
set(CPACK_DEBIAN_LIB_DESCRIPTION "FIPS-mode cryptographic library over OpenSSL 3\nDigests, AES, HMAC, PBKDF2, RSA, X.509, TLS contexts and random numbers\nbehind C exports, with self-tests and a crypto-daemon client.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcxcrypt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libcxcrypt${PROJECT_VERSION_MAJOR} (= ${cxcrypt_deb_version}), libssl-dev (>= 3.0.0)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "FIPS-mode cryptographic library - development files\nThe header, pkg-config file and CMake package (find_package(CXCrypt))\nof the CXCrypt library.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME cxcryptd)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "${cxcrypt_daemon_depends}")
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "crypto daemon of the CXCrypt library\nServes random bytes, entropy and the FIPS error mode to the library's\nclients over a local socket; comes with its systemd unit.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME cxcrypt)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS
    "libcxcrypt${PROJECT_VERSION_MAJOR} (= ${cxcrypt_deb_version}), ${cxcrypt_runtime_depends}")
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS cxcryptd)
set(CPACK_DEBIAN_CLI_DESCRIPTION "command line of the CXCrypt library\nSelf-tests, digests, HMAC, AES, RSA keys, certificates, random bytes,\nthe daemon's status and the settings store.")

# Debian's per-package files: the copyright file and changelog of each
# package, the library's shlibs and ldconfig trigger (CPack's own shlibs
# would also look into the FIPS module, which has no SONAME), and the
# command's maintainer scripts that link its log folder to /var/log/cxcrypt.
set(deb_files ${CMAKE_BINARY_DIR}/deb-files)
set(CXCRYPT_PACKAGE_CONTACT "${CPACK_PACKAGE_CONTACT}")
set(CXCRYPT_DEB_VERSION "${cxcrypt_deb_version}")
configure_file(${PROJECT_SOURCE_DIR}/dist/copyright.in ${deb_files}/copyright @ONLY)
get_filename_component(CXCRYPT_FIPS_SOURCE_VERSION "${CXCRYPT_FIPS_MODULE_DIR}" NAME)
configure_file(${PROJECT_SOURCE_DIR}/dist/copyright-fips.in ${deb_files}/copyright-fips @ONLY)
file(READ ${deb_files}/copyright copyright_text)
file(READ ${deb_files}/copyright-fips copyright_fips_text)
file(WRITE ${deb_files}/cli/copyright "${copyright_text}${copyright_fips_text}")
configure_file(${PROJECT_SOURCE_DIR}/dist/changelog.in ${deb_files}/changelog.Debian @ONLY)
# Compressed as lintian asks: best compression, no name or time stored.
execute_process(COMMAND gzip -9nc ${deb_files}/changelog.Debian
  OUTPUT_FILE ${deb_files}/changelog.Debian.gz RESULT_VARIABLE gzip_rc)
if(NOT gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed: ${gzip_rc}")
endif()
foreach(component lib dev daemon cli)
  string(TOUPPER ${component} upper)
  set(copyright ${deb_files}/copyright)
  if(component STREQUAL cli)
    set(copyright ${deb_files}/cli/copyright)
  endif()
  install(FILES ${copyright} ${deb_files}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/cxcrypt/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME cxcrypt COMPONENT cli)
configure_file(${PROJECT_SOURCE_DIR}/dist/debian/libcxcrypt1/shlibs.in ${deb_files}/lib/shlibs @ONLY)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
    ${deb_files}/lib/shlibs ${PROJECT_SOURCE_DIR}/dist/debian/libcxcrypt1/triggers
    ${PROJECT_SOURCE_DIR}/dist/debian/libcxcrypt1/postinst)
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/cxcrypt/postinst ${PROJECT_SOURCE_DIR}/dist/debian/cxcrypt/postrm)
# The daemon's: the unit enabled, started, restarted and stopped with the
# package, the default settings store made at install and removed at purge.
configure_file(${PROJECT_SOURCE_DIR}/dist/debian/cxcryptd/postinst.in ${deb_files}/daemon/postinst
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${deb_files}/daemon/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/cxcryptd/prerm ${PROJECT_SOURCE_DIR}/dist/debian/cxcryptd/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# Reproducible packages: every time stamp in them is the commit's (or
# SOURCE_DATE_EPOCH's, when the environment of the configure or of cpack
# sets one); with the build's folders mapped away (cmake/hardening.cmake)
# two builds of one commit give the same bytes.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(cxcrypt_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE cxcrypt_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_rc)
  if(NOT git_rc EQUAL 0)
    set(cxcrypt_epoch "")
  endif()
endif()
set(CXCRYPT_SOURCE_DATE_EPOCH "${cxcrypt_epoch}" CACHE STRING
    "Time stamp of the packages' files (seconds since 1970): the commit's by default" FORCE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake.in
  ${CMAKE_BINARY_DIR}/cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project_config.cmake)

include(CPack)
