# The runtime folder and its fixed-name objects as systemd-tmpfiles makes
# them at boot (lib/tmpfiles.d/cxcrypt.conf), so that hosts of any account
# find the log mutex and the daemon's readiness event whether or not the
# daemon ran: only privileged processes create objects. The object files are
# copied from share/cxcrypt/runtime/, made here byte for byte as the library
# makes them (src/platform/posix/named_object.cc: magic "CXNO", layout
# version 2, kind, manual reset, state not set, then zeros); the install
# test compares them with the files a running daemon made.
if(WIN32)
  return()
endif()

set(cxcrypt_log_mutex_file "CX_{4E84B682-0B1B-4826-AA4C-9241DE3920F7}")
set(cxcrypt_ready_event_file "CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}")
set(boot_objects ${CMAKE_BINARY_DIR}/boot-objects)
file(MAKE_DIRECTORY ${boot_objects})
# cxcrypt_boot_object(FILE KIND MANUAL_RESET): 32 bytes of little-endian words.
function(cxcrypt_boot_object file kind manual_reset)
  set(zero "\\000\\000\\000")
  execute_process(COMMAND printf "CXNO\\002${zero}\\00${kind}${zero}\\00${manual_reset}${zero}${zero}\\000${zero}\\000${zero}\\000${zero}\\000"
    OUTPUT_FILE ${boot_objects}/${file} RESULT_VARIABLE rc)
  file(SIZE ${boot_objects}/${file} size)
  if(NOT rc EQUAL 0 OR NOT size EQUAL 32)
    message(FATAL_ERROR "could not write the object file ${file}")
  endif()
endfunction()
cxcrypt_boot_object(${cxcrypt_log_mutex_file} 1 0)
cxcrypt_boot_object(${cxcrypt_ready_event_file} 2 1)

set(CXCRYPT_RUNTIME_TEMPLATE_DIR ${CMAKE_INSTALL_DATADIR}/cxcrypt/runtime)
install(FILES ${boot_objects}/${cxcrypt_log_mutex_file} ${boot_objects}/${cxcrypt_ready_event_file}
  DESTINATION ${CXCRYPT_RUNTIME_TEMPLATE_DIR}/global PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT lib)
# The folders' and objects' owner is the daemon's account, as cxcryptd makes
# them; the paths of the copies are known only at install time.
install(CODE "
  set(CXCRYPT_DAEMON_ACCOUNT \"${CXCRYPT_DAEMON_ACCOUNT}\")
  set(CXCRYPT_LOG_MUTEX_FILE \"${cxcrypt_log_mutex_file}\")
  set(CXCRYPT_READY_EVENT_FILE \"${cxcrypt_ready_event_file}\")
  set(CXCRYPT_RUNTIME_TEMPLATE \"\${CMAKE_INSTALL_PREFIX}/${CXCRYPT_RUNTIME_TEMPLATE_DIR}\")
  set(conf \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d/cxcrypt.conf\")
  message(STATUS \"Installing: \${conf}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/cxcrypt.tmpfiles.in\" \"\${conf}\" @ONLY)
" COMPONENT lib)
