# What an installation folder holds for FIPS mode: the OpenSSL FIPS provider
# module and a whole configuration around its section (the section is tied to
# the module's exact bytes, so both come from one CXCRYPT_FIPS_MODULE_DIR).
# The command line, the tests and the benchmarks copy these two files.
set(CXCRYPT_FIPS_APP_FILES_DIR "")
if(WIN32)
  set(CXCRYPT_FIPS_MODULE_FILE fips.dll)
else()
  set(CXCRYPT_FIPS_MODULE_FILE fips.so)
endif()
if(CXCRYPT_FIPS_MODULE_DIR)
  set(CXCRYPT_FIPS_APP_FILES_DIR ${CMAKE_BINARY_DIR}/fips-app-files)
  configure_file(${CXCRYPT_FIPS_MODULE_DIR}/${CXCRYPT_FIPS_MODULE_FILE}
                 ${CXCRYPT_FIPS_APP_FILES_DIR}/${CXCRYPT_FIPS_MODULE_FILE} COPYONLY)
  file(READ ${CXCRYPT_FIPS_MODULE_DIR}/fipsmodule.cnf CXCRYPT_FIPS_SECTION)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CXCRYPT_FIPS_MODULE_DIR}/fipsmodule.cnf)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/fipsmodule.cnf.in
                 ${CXCRYPT_FIPS_APP_FILES_DIR}/fipsmodule.cnf @ONLY)
endif()

# The legacy provider module sits beside them on Windows, where no system
# folder of OpenSSL's holds it.
if(WIN32 AND CXCRYPT_FIPS_APP_FILES_DIR)
  configure_file(${CXCRYPT_MINGW_OPENSSL_DIR}/modules/legacy.dll
                 ${CXCRYPT_FIPS_APP_FILES_DIR}/legacy.dll COPYONLY)
  set(CXCRYPT_FIPS_APP_FILES ${CXCRYPT_FIPS_MODULE_FILE} fipsmodule.cnf legacy.dll)
else()
  set(CXCRYPT_FIPS_APP_FILES ${CXCRYPT_FIPS_MODULE_FILE} fipsmodule.cnf)
endif()

# Places the files beside a program so that its folder is a FIPS-ready
# installation folder. On Windows every program is built into one folder.
function(cxcrypt_copy_fips_app_files target_dir)
  if(WIN32)
    set(target_dir ${CXCRYPT_WINDOWS_BIN_DIR})
  endif()
  if(CXCRYPT_FIPS_APP_FILES_DIR)
    foreach(f ${CXCRYPT_FIPS_APP_FILES})
      configure_file(${CXCRYPT_FIPS_APP_FILES_DIR}/${f} ${target_dir}/${f} COPYONLY)
    endforeach()
  endif()
endfunction()
