# SPDX-License-Identifier: BSD-2-Clause
# Installation and packaging: GNUInstallDirs destinations, the CMake package
# (cnrConfig.cmake, cnrConfigVersion.cmake and the exported targets cnr::<name>,
# usable from an installed tree and from this build tree) and one pkg-config
# file per library.
#
# A library joins the package with one call, after its add_library():
#   cnr_package_library(<target> [STATIC <static target>] HEADERS <public headers...>
#                       DESCRIPTION "<one line>"
#                       [PC_REQUIRES <pkg-config modules...>] [PC_LIBS_PRIVATE <flags...>])
# It installs the library and its headers, exports it as cnr::<target> (and
# adds that alias for in-tree use), and writes <target>.pc. STATIC names the
# same library as a static archive of the same file name (lib<target>.a),
# installed beside it and exported as cnr::<static target>; the .pc file's
# -l<target> is either, and its Libs.private what the archive needs (for
# `pkg-config --static`). The package files
# are written once the top-level directory is done, so libraries added in any
# subdirectory are part of it.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CNR_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cnr CACHE STRING
    "Where the CMake package files go, relative to the prefix")
set(CNR_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where the pkg-config files go, relative to the prefix")

# The path from a directory under the prefix back up to the prefix ("../.."
# for lib/pkgconfig), so that installed files stay valid under any prefix.
function(cnr_path_to_prefix from out)
  file(RELATIVE_PATH up /cnr-prefix/${from} /cnr-prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(${out} "${up}" PARENT_SCOPE)
endfunction()

function(cnr_package_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;STATIC" "HEADERS;PC_REQUIRES;PC_LIBS_PRIVATE")
  set(targets ${target} ${arg_STATIC})
  foreach(t ${targets})
    add_library(cnr::${t} ALIAS ${t})
    set_target_properties(${t} PROPERTIES EXPORT_NAME ${t})
  endforeach()
  install(TARGETS ${targets} EXPORT cnrTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # pkg-config: paths relative to the .pc file's own directory.
  cnr_path_to_prefix(${CNR_PKGCONFIG_INSTALL_DIR} up)
  set(PC_NAME ${target})
  set(PC_DESCRIPTION "${arg_DESCRIPTION}")
  set(PC_PREFIX "\${pcfiledir}/${up}")
  set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  string(JOIN " " PC_REQUIRES ${arg_PC_REQUIRES})
  string(JOIN " " PC_LIBS_PRIVATE ${arg_PC_LIBS_PRIVATE})
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  set(PC_LIBRARY ${output})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${target}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${target}.pc DESTINATION ${CNR_PKGCONFIG_INSTALL_DIR})

  set_property(GLOBAL APPEND PROPERTY CNR_PACKAGE_TARGETS ${targets})
endfunction()

# Writes the package files for every library that joined, into the build tree
# (so -Dcnr_DIR=<build dir> works) and for installation.
function(cnr_package_finish)
  get_property(CNR_PACKAGE_TARGETS GLOBAL PROPERTY CNR_PACKAGE_TARGETS)
  install(EXPORT cnrTargets NAMESPACE cnr:: DESTINATION ${CNR_CMAKE_INSTALL_DIR})
  export(EXPORT cnrTargets NAMESPACE cnr:: FILE ${PROJECT_BINARY_DIR}/cnrTargets.cmake)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/cnrConfig.cmake.in ${PROJECT_BINARY_DIR}/cnrConfig.cmake @ONLY)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/cnrConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/cnrConfig.cmake ${PROJECT_BINARY_DIR}/cnrConfigVersion.cmake
          DESTINATION ${CNR_CMAKE_INSTALL_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The installed package as a user meets it: install into a scratch prefix,
  # then build and run examples/consumer through find_package, from the build
  # tree, and through pkg-config (host builds without sanitizers: a consumer
  # is an ordinary program).
  if(CNR_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT CNR_SANITIZE)
    find_program(CNR_PKG_CONFIG NAMES pkg-config pkgconf)
    add_test(NAME package.consumer
             COMMAND bash ${PROJECT_SOURCE_DIR}/examples/consumer/test.sh
                     ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/package-test ${PROJECT_VERSION})
    set_tests_properties(package.consumer PROPERTIES LABELS package
                         ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CC=${CMAKE_C_COMPILER};PKG_CONFIG=${CNR_PKG_CONFIG};CNR_PYTHON_INSTALL_DIR=${CNR_PYTHON_INSTALL_DIR};PYTHON=${CNR_PYTHON_EXECUTABLE}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL cnr_package_finish)
