include(CMakePackageConfigHelpers)

install(TARGETS cxcrypt EXPORT cxcryptTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/cxcrypt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT cxcryptTargets NAMESPACE cxcrypt:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cxcrypt)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cxcryptConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cxcryptConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cxcrypt)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cxcryptConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cxcryptConfig.cmake ${CMAKE_BINARY_DIR}/cxcryptConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cxcrypt)

configure_file(${CMAKE_CURRENT_LIST_DIR}/cxcrypt.pc.in ${CMAKE_BINARY_DIR}/cxcrypt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cxcrypt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
