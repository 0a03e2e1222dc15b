# The export table read from the built QERNSMgr library itself: the test
# loads the image at run time and does not link the library.
qern_add_gtest(test_exports_table SOURCES exports_table_test.cpp
  exports_table_${QERN_PLATFORM}.cpp LIBS ${CMAKE_DL_LIBS})
add_dependencies(test_exports_table QERNSMgr)
target_include_directories(test_exports_table PRIVATE
  ${QERN_PUBLIC_INCLUDE_DIRS})
target_compile_definitions(test_exports_table PRIVATE
  QERN_BUILT_LIBRARY="$<TARGET_FILE:QERNSMgr>" QERN_NM="${CMAKE_NM}")
