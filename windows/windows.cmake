# What only the Windows build adds once every target exists (a deferred call
# of cmake/windows.cmake): version resources, the import library for other
# linkers, and the installation folder, laid out as the MSI lays it out.
set(CXCRYPT_VENDOR "CXCrypt developers")

# VERSIONINFO from the project version: Windows Installer replaces a
# versioned file on upgrade only by a newer version.
function(cxcrypt_version_resource target file type description)
  set(CXCRYPT_RC_FILE ${file})
  get_filename_component(CXCRYPT_RC_NAME ${file} NAME_WE)
  set(CXCRYPT_RC_TYPE ${type})
  set(CXCRYPT_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/generated/version-${CXCRYPT_RC_NAME}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
cxcrypt_version_resource(cxcrypt CXCryptDLL.dll VFT_DLL "CXCrypt FIPS-mode cryptographic library")
cxcrypt_version_resource(cxcrypt_cli cxcrypt.exe VFT_APP "CXCrypt command line")
cxcrypt_version_resource(cxcryptd cxcryptd.exe VFT_APP "CXCrypt crypto daemon")

# CXCryptDLL.lib for hosts built with other linkers than MinGW's, made from
# the same module-definition file as the DLL's export table.
find_program(CXCRYPT_DLLTOOL ${CXCRYPT_MINGW_TRIPLE}-dlltool REQUIRED)
set(CXCRYPT_IMPORT_LIB ${CMAKE_BINARY_DIR}/lib/CXCryptDLL.lib)
add_custom_command(OUTPUT ${CXCRYPT_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${CXCRYPT_DLLTOOL} -d ${CXCRYPT_DEF_FILE} -D CXCryptDLL.dll -l ${CXCRYPT_IMPORT_LIB}
  DEPENDS ${CXCRYPT_DEF_FILE}
  COMMENT "Import library CXCryptDLL.lib")
add_custom_target(cxcrypt_import_lib ALL DEPENDS ${CXCRYPT_IMPORT_LIB})

# One folder: the programs, the library, OpenSSL and its modules side by
# side (the library reads them from its program's folder), and logs\ for the
# diagnostic files. Developers' files below it.
install(TARGETS cxcrypt cxcrypt_cli cxcryptd
  RUNTIME DESTINATION . COMPONENT runtime
  ARCHIVE DESTINATION lib COMPONENT dev)
install(FILES ${CXCRYPT_WINDOWS_BIN_DIR}/libcrypto-3-x64.dll ${CXCRYPT_WINDOWS_BIN_DIR}/libssl-3-x64.dll
  DESTINATION . COMPONENT runtime)
if(CXCRYPT_FIPS_APP_FILES_DIR)
  list(TRANSFORM CXCRYPT_FIPS_APP_FILES PREPEND ${CXCRYPT_FIPS_APP_FILES_DIR}/ OUTPUT_VARIABLE app_files)
  install(FILES ${app_files} DESTINATION . COMPONENT runtime)
endif()
install(DIRECTORY DESTINATION logs COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/cxcrypt.h DESTINATION include COMPONENT dev)
# cxcrypt.h includes <openssl/types.h>, and hosts pass OpenSSL's objects: the
# headers and import libraries of the OpenSSL the DLL is built on go with it,
# so that include\ and lib\ alone build a host.
install(DIRECTORY ${CXCRYPT_MINGW_OPENSSL_DIR}/include/openssl DESTINATION include COMPONENT dev)
install(FILES ${CXCRYPT_MINGW_OPENSSL_DIR}/lib/libcrypto.dll.a ${CXCRYPT_MINGW_OPENSSL_DIR}/lib/libssl.dll.a
  DESTINATION lib COMPONENT dev)
install(FILES ${CXCRYPT_IMPORT_LIB} DESTINATION lib COMPONENT dev)
install(FILES ${CXCRYPT_DEF_FILE} DESTINATION lib RENAME CXCryptDLL.def COMPONENT dev)

# The daemon's Event Log message table (windmc), so that the Event Viewer
# shows each line under its own id and type; the service's registration
# names cxcryptd.exe as the message file.
find_program(CXCRYPT_WINDMC ${CXCRYPT_MINGW_TRIPLE}-windmc REQUIRED)
set(mc_dir ${CMAKE_BINARY_DIR}/generated/messages)
add_custom_command(OUTPUT ${mc_dir}/cxcryptd_messages.rc ${mc_dir}/cxcryptd_messages.h ${mc_dir}/MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${mc_dir}
  COMMAND ${CXCRYPT_WINDMC} -h ${mc_dir} -r ${mc_dir} ${CMAKE_CURRENT_LIST_DIR}/cxcryptd_messages.mc
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/cxcryptd_messages.mc
  COMMENT "Event Log messages of cxcryptd")
add_custom_target(cxcryptd_messages DEPENDS ${mc_dir}/cxcryptd_messages.rc ${mc_dir}/cxcryptd_messages.h)
set_source_files_properties(${mc_dir}/cxcryptd_messages.rc ${mc_dir}/cxcryptd_messages.h
  TARGET_DIRECTORY cxcryptd PROPERTIES GENERATED TRUE)
target_sources(cxcryptd PRIVATE ${mc_dir}/cxcryptd_messages.rc)
add_dependencies(cxcryptd cxcryptd_messages)
target_include_directories(cxcryptd PRIVATE ${mc_dir})
