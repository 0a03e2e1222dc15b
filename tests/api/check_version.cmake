# cmake -DVERSION=<x.y.z> -DIMAGE=<library> -DTOOL=<readelf|windres>
#       -DVERSION_HEADER=<QERNSMgrVersion.h> -DPC_FILE=<qernsmgr.pc>
#       -DCONFIG_VERSION=<QERNSMgrConfigVersion.cmake> -P this-file
# Fails unless the header, the pkg-config file, the CMake package and the
# library image (Linux: file name and soname; Windows: VERSIONINFO) all
# carry the project's version.
cmake_minimum_required(VERSION 3.20)
foreach(var VERSION IMAGE TOOL VERSION_HEADER PC_FILE CONFIG_VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)

function(expect_match text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: no match for '${regex}' in:\n${text}")
  endif()
endfunction()

file(READ "${VERSION_HEADER}" header)
expect_match("${header}" "#define QERNMGR_VERSION_STRING \"${VERSION}\"" "header")
expect_match("${header}" "#define QERNMGR_VERSION_MAJOR ${major}\n" "header")
file(READ "${PC_FILE}" pc)
expect_match("${pc}" "\nVersion: ${VERSION}\n" "pkg-config file")
file(READ "${CONFIG_VERSION}" config)
expect_match("${config}" "set\\(PACKAGE_VERSION \"${VERSION}\"\\)" "CMake package")

if(TOOL MATCHES "readelf")
  file(REAL_PATH "${IMAGE}" real)
  get_filename_component(real_name "${real}" NAME)
  if(NOT real_name STREQUAL "libQERNSMgr.so.${VERSION}")
    message(FATAL_ERROR "library file is ${real_name}, not libQERNSMgr.so.${VERSION}")
  endif()
  execute_process(COMMAND "${TOOL}" -d "${IMAGE}" OUTPUT_VARIABLE dump
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed (${rc})")
  endif()
  expect_match("${dump}" "Library soname: \\[libQERNSMgr\\.so\\.${major}\\]" "soname")
else()
  execute_process(COMMAND "${TOOL}" -i "${IMAGE}" -O rc OUTPUT_VARIABLE dump
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} cannot read the resources (${rc})")
  endif()
  set(numbers "${major}, ${minor}, ${patch}, 0")
  expect_match("${dump}" "FILEVERSION ${numbers}" "VERSIONINFO")
  expect_match("${dump}" "PRODUCTVERSION ${numbers}" "VERSIONINFO")
  expect_match("${dump}" "VALUE \"FileVersion\", \"${VERSION}\"" "VERSIONINFO")
  expect_match("${dump}" "VALUE \"ProductVersion\", \"${VERSION}\"" "VERSIONINFO")
endif()
message(STATUS "version ${VERSION} everywhere")
