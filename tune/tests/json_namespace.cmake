# SPDX-License-Identifier: BSD-2-Clause
# Fails when the objects of LIBRARY (the static libcnrtune) define anything
# of nlohmann-json outside the library's own namespace (json_reader.h): a
# program that links the static library beside its own nlohmann-json, built
# with exceptions, would share those definitions with it.
execute_process(COMMAND ${NM} --defined-only -C ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(FIND "${table}" "nlohmann::cnrtune_json::" own)
if(own EQUAL -1)
  message(FATAL_ERROR "no definitions in nlohmann::cnrtune_json: is nlohmann-json still the library's reader?")
endif()
string(REPLACE "nlohmann::cnrtune_json::" "" rest "${table}")
string(REGEX MATCH "[^\n]*nlohmann::[^\n]*" foreign "${rest}")
if(foreign)
  message(FATAL_ERROR "nlohmann-json outside the library's namespace, e.g.\n  ${foreign}")
endif()
message(STATUS "nlohmann-json only in nlohmann::cnrtune_json")
