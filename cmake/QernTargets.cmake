# Helpers shared by the library's folders.

# The public headers: include/ and the generated QERNSMgrVersion.h, whose
# numbers come from project(VERSION), the one place the version is set.
set(QERN_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/QERNSMgrVersion.h.in
  ${QERN_GENERATED_INCLUDE_DIR}/QERNSMgrVersion.h @ONLY)
set(QERN_PUBLIC_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/include
  ${QERN_GENERATED_INCLUDE_DIR})

# Compile options for our own targets.
function(qern_own_target target)
  target_compile_options(${target} PRIVATE ${QERN_WARNINGS})
endfunction()

# qern_subsystem(NAME SOURCES a.cpp ... [DEPS qern_x ...])
# One subsystem of the library: an object library NAME_obj (its objects go
# into the shared library) and a static library NAME made of the same
# objects, which tests and upper layers link. Layers link only what is below.
function(qern_subsystem name)
  cmake_parse_arguments(S "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name}_obj OBJECT ${S_SOURCES})
  target_include_directories(${name}_obj PUBLIC
    ${PROJECT_SOURCE_DIR}/src ${QERN_PUBLIC_INCLUDE_DIRS})
  target_compile_definitions(${name}_obj PRIVATE QERNSMGR_BUILDING)
  set_target_properties(${name}_obj PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name}_obj PUBLIC ${S_DEPS} Threads::Threads)
  qern_own_target(${name}_obj)
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/src ${QERN_PUBLIC_INCLUDE_DIRS})
  target_compile_definitions(${name} INTERFACE QERNSMGR_STATIC)
  target_link_libraries(${name} PUBLIC ${S_DEPS} Threads::Threads)
  if(WIN32)
    target_link_libraries(${name} PUBLIC advapi32)
  endif()
  set_property(GLOBAL APPEND PROPERTY QERN_SUBSYSTEM_OBJECTS $<TARGET_OBJECTS:${name}_obj>)
endfunction()
