# SPDX-License-Identifier: BSD-2-Clause
# Compares the defined dynamic symbols of LIBRARY with the names in EXPECTED
# (one per line); fails on a missing, an extra or a mangled export.
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(actual "")
foreach(line ${lines})
  string(REGEX MATCH "^[^ ]+" symbol "${line}")
  # The version node that the version script creates is not an export.
  if(symbol AND NOT line MATCHES " A ")
    list(APPEND actual ${symbol})
  endif()
endforeach()
file(STRINGS ${EXPECTED} expected REGEX "^[A-Za-z_]")
list(SORT actual)
list(SORT expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "exports differ\n  missing: ${missing}\n  extra (or mangled): ${extra}")
endif()
list(LENGTH actual count)
message(STATUS "${count} exports as expected")
