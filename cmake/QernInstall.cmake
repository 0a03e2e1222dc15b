# Install rules: the shared library with its header, a pkg-config file and a
# CMake package (imported target QERNSMgr::QERNSMgr); on Windows also the
# import library and the .def file; the programs where they are built.
# (Not in a fuzz build, which holds no programs to install.)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QERN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QERNSMgr)

install(TARGETS QERNSMgr EXPORT QERNSMgrTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/QERNSMgr.h
  ${PROJECT_SOURCE_DIR}/include/QERNSMgr.hpp
  ${QERN_GENERATED_INCLUDE_DIR}/QERNSMgrVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # MSVC users make QERNSMgr.lib from the .def with lib.exe.
  install(FILES ${PROJECT_SOURCE_DIR}/src/api/QERNSMgr.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# pkg-config: the prefix is found from the file's own place, so the
# installed tree can be moved (and `cmake --install --prefix` works).
file(RELATIVE_PATH QERN_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QERN_PC_TO_PREFIX "${QERN_PC_TO_PREFIX}")
set(QERN_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(QERN_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/qernsmgr.pc.in
  ${PROJECT_BINARY_DIR}/qernsmgr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qernsmgr.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package.
install(EXPORT QERNSMgrTargets NAMESPACE QERNSMgr::
  DESTINATION ${QERN_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QERNSMgrConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QERNSMgrConfig.cmake
  INSTALL_DESTINATION ${QERN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QERNSMgrConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QERNSMgrConfig.cmake
  ${PROJECT_BINARY_DIR}/QERNSMgrConfigVersion.cmake
  DESTINATION ${QERN_INSTALL_CMAKEDIR})

# Programs. Those that use the library find it next to them (bin/../lib).
if(NOT WIN32)
  set_target_properties(qernsmgr PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS qernsmgr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  # (the daemon qernsmgr-commmgr installs itself, into sbin)
  install(TARGETS qernsmgr-modem-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The example's sources, as a starting point for applications.
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/first_program.c
  ${PROJECT_SOURCE_DIR}/examples/example.c
  ${PROJECT_SOURCE_DIR}/examples/cpp_example.cpp
  ${PROJECT_SOURCE_DIR}/examples/python_example.py
  ${PROJECT_SOURCE_DIR}/examples/example_os.h
  ${PROJECT_SOURCE_DIR}/examples/example_os_posix.c
  ${PROJECT_SOURCE_DIR}/examples/example_os_win32.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Python module, where the system's python3 finds it for the prefix
# (Debian: <prefix>/lib/python3/dist-packages); it loads the library of
# the same prefix.
if(NOT WIN32)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/qernsmgr
    DESTINATION lib/python3/dist-packages
    PATTERN __pycache__ EXCLUDE)
endif()
