# What `cmake --install` puts where, in four components that the Debian
# packages follow (cmake/packaging.cmake):
#   lib     the shared library with its SONAME
#   dev     header, development link, pkg-config file, CMake package
#   daemon  cxcryptd, its systemd unit, an example settings store
#   cli     cxcrypt, with the FIPS provider module and fipsmodule.cnf beside it
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/boot_objects.cmake)

# Windows: one installation folder, as the MSI makes it (windows/windows.cmake).
if(WIN32)
  return()
endif()

# The binaries relinked for installation (cmake/hardening.cmake) are made by
# the preinstall target, which make install and cpack build first; a bare
# `cmake --install` builds it here (a no-op when they are up to date).
if(CMAKE_NO_BUILTIN_CHRPATH)
  foreach(component lib dev daemon cli)
    install(CODE "
      execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\" --target preinstall
        OUTPUT_QUIET RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"building the preinstall target failed\")
      endif()
    " COMPONENT ${component})
  endforeach()
endif()

# Where the system keeps libraries of this architecture (Debian's multiarch
# folder, lib/x86_64-linux-gnu), below /usr as below /usr/local: the dynamic
# linker, pkg-config and find_package look there for both.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# Hosts see OpenSSL's types in the header and call libcrypto themselves;
# libssl the library loads at its first TLS call, so a host links it only
# when it calls libssl itself.
target_link_libraries(cxcrypt INTERFACE OpenSSL::Crypto)

install(TARGETS cxcrypt EXPORT CXCryptTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/cxcrypt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(CXCRYPT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CXCrypt)
install(EXPORT CXCryptTargets NAMESPACE CXCrypt:: DESTINATION ${CXCRYPT_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CXCryptConfig.cmake.in
  ${CMAKE_BINARY_DIR}/CXCryptConfig.cmake
  INSTALL_DESTINATION ${CXCRYPT_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CXCryptConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/CXCryptConfig.cmake ${CMAKE_BINARY_DIR}/CXCryptConfigVersion.cmake
  DESTINATION ${CXCRYPT_CMAKE_DIR} COMPONENT dev)

file(RELATIVE_PATH CXCRYPT_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cxcrypt.pc.in ${CMAKE_BINARY_DIR}/cxcrypt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cxcrypt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The library reads the FIPS provider from its program's folder and writes
# its diagnostic files below it, so cxcrypt lives in a folder of its own
# with the module beside it; the command in the binary folder is a link.
set(CXCRYPT_CLI_DIR ${CMAKE_INSTALL_LIBEXECDIR}/cxcrypt)
file(RELATIVE_PATH cli_lib_rel /${CXCRYPT_CLI_DIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(cxcrypt_cli PROPERTIES INSTALL_RPATH "\$ORIGIN/${cli_lib_rel}")
install(TARGETS cxcrypt_cli RUNTIME DESTINATION ${CXCRYPT_CLI_DIR} COMPONENT cli)
if(CXCRYPT_FIPS_APP_FILES_DIR)
  install(FILES ${CXCRYPT_FIPS_APP_FILES_DIR}/fips.so ${CXCRYPT_FIPS_APP_FILES_DIR}/fipsmodule.cnf
    DESTINATION ${CXCRYPT_CLI_DIR} COMPONENT cli)
endif()
file(RELATIVE_PATH cli_link_target /${CMAKE_INSTALL_BINDIR} /${CXCRYPT_CLI_DIR}/cxcrypt)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
file(CREATE_LINK ${cli_link_target} ${CMAKE_BINARY_DIR}/install-links/cxcrypt SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install-links/cxcrypt DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)

install(TARGETS cxcryptd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/dist/hklm.reg.example
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/cxcryptd/examples COMPONENT daemon)
# The store the package makes when there is none: the example, whose values
# are all commented out (outside doc/, which a system may leave uninstalled).
install(FILES ${PROJECT_SOURCE_DIR}/dist/hklm.reg.example
  DESTINATION ${CMAKE_INSTALL_DATADIR}/cxcryptd RENAME hklm.reg.default COMPONENT daemon)
# The unit names the daemon by its installed path, known only at install
# time (cmake --install --prefix, or the package's /usr).
install(CODE "
  set(CXCRYPT_DAEMON_ACCOUNT \"${CXCRYPT_DAEMON_ACCOUNT}\")
  set(CXCRYPT_DAEMON_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/cxcryptd\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/cxcryptd.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/cxcryptd.service.in\" \"\${unit}\" @ONLY)
" COMPONENT daemon)
