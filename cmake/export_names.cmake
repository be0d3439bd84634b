# The export names of a linker version script (its indented "Name;" entries),
# sorted in byte order: the order of the DLL's ordinals.
function(cxcrypt_export_names out map)
  file(STRINGS ${map} entries REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*;$")
  set(names "")
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" entry)
    string(REGEX REPLACE ";$" "" entry "${entry}")
    list(APPEND names ${entry})
  endforeach()
  list(SORT names COMPARE STRING CASE SENSITIVE)
  set(${out} ${names} PARENT_SCOPE)
endfunction()
