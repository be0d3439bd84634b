# `cpack -G DEB` in the build folder: the install components as the Debian
# packages a user of a shared library expects:
#   libcxcrypt1     the library alone, named after its SONAME, so that a
#                   later major version installs beside it
#   libcxcrypt-dev  header, development link, pkg-config file, CMake package
#   cxcryptd        the crypto daemon, its systemd unit, the example settings
#   cxcrypt         the command line with the FIPS provider beside it
# The unit is installed, not enabled: `systemctl enable --now cxcryptd`.
set(CPACK_PACKAGE_NAME cxcrypt)
set(CPACK_PACKAGE_VENDOR "CXCrypt developers")
set(CPACK_PACKAGE_CONTACT "CXCrypt developers <cxcrypt@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FIPS-mode cryptographic library over OpenSSL 3")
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
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(cxcrypt_deb_version "${PROJECT_VERSION}")
set(cxcrypt_runtime_depends "libc6 (>= 2.34), libstdc++6 (>= 12), libssl3 (>= 3.0.0)")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libcxcrypt${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${cxcrypt_runtime_depends}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIB_DESCRIPTION "FIPS-mode cryptographic library over OpenSSL 3\n Digests, AES, HMAC, PBKDF2, RSA, X.509, TLS contexts and random numbers\n behind C exports, with self-tests and a crypto-daemon client.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcxcrypt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libcxcrypt${PROJECT_VERSION_MAJOR} (= ${cxcrypt_deb_version}), libssl-dev (>= 3.0.0)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "FIPS-mode cryptographic library (development files)\n The header, pkg-config file and CMake package (find_package(CXCrypt)).")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME cxcryptd)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "${cxcrypt_runtime_depends}")
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "Crypto daemon of the CXCrypt library\n Serves random bytes, entropy and the FIPS error mode to the library's\n clients over a local socket; comes with its systemd unit.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME cxcrypt)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS
    "libcxcrypt${PROJECT_VERSION_MAJOR} (= ${cxcrypt_deb_version}), ${cxcrypt_runtime_depends}")
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS cxcryptd)
set(CPACK_DEBIAN_CLI_DESCRIPTION "Command line of the CXCrypt library\n Self-tests, digests, HMAC, AES, RSA keys, certificates, random bytes,\n the daemon's status and the settings store.")

include(CPack)
