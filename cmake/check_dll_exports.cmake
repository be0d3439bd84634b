# ctest check of the DLL's export table, as `dumpbin /exports` would show it:
# exactly the version script's names, by name, with ordinals 1 to N in the
# names' alphabetical (byte) order.
#   cmake -DOBJDUMP=... -DDLL=... -DNAMES=<version script> -P check_dll_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/export_names.cmake)
cxcrypt_export_names(expected ${NAMES})
list(LENGTH expected count)

# objdump's "[Ordinal/Name Pointer] Table" lists "[index] name" in name order,
# with the ordinal base given as "Ordinal Base N".
string(REGEX MATCH "Ordinal Base ([0-9]+)" base "${dump}")
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)*)" table "${dump}")
string(REGEX MATCHALL "\\[[ 0-9]+\\] [^\n]+" rows "${CMAKE_MATCH_1}")
set(actual "")
set(errors "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${row}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND actual "${ordinal} ${CMAKE_MATCH_2}")
endforeach()
set(wanted "")
set(ordinal 0)
foreach(name IN LISTS expected)
  math(EXPR ordinal "${ordinal} + 1")
  list(APPEND wanted "${ordinal} ${name}")
endforeach()
if(NOT count EQUAL 117)
  message(FATAL_ERROR "the version script lists ${count} names, not 117")
endif()
if(NOT actual STREQUAL wanted)
  string(REPLACE ";" "\n  " actual_text "${actual}")
  string(REPLACE ";" "\n  " wanted_text "${wanted}")
  message(FATAL_ERROR "export table of ${DLL} differs.\nexpected:\n  ${wanted_text}\nactual:\n  ${actual_text}")
endif()
message(STATUS "${count} exports by name, ordinals 1 to ${count} in name order")
