# cmake -DOBJDUMP=<i686-w64-mingw32-objdump> -DIMAGE=<file>
#       [-DALSO_ALLOWED=<dll>] -P this-file
# Fails unless IMAGE is a 32-bit PE image whose imported DLLs are all
# Windows system DLLs from the allow-list below (and ALSO_ALLOWED: the
# library's own DLL, for a program that links it as an application does).
cmake_minimum_required(VERSION 3.20)

# What the library and its tests really need: the kernel (pipes, threads,
# events, files), the C runtime, and advapi32 (linked by every layer).
set(allowed_dlls kernel32.dll msvcrt.dll advapi32.dll)
# Further DLLs one program may import (comma-separated): the library's
# DLL for a program linked to it, system DLLs a program needs.
if(ALSO_ALLOWED)
  string(REPLACE "," ";" also "${ALSO_ALLOWED}")
  string(TOLOWER "${also}" also)
  list(APPEND allowed_dlls ${also})
endif()

foreach(var OBJDUMP IMAGE)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()
if(NOT EXISTS "${IMAGE}")
  message(FATAL_ERROR "no such image: ${IMAGE}")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${IMAGE}"
  OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed (${rc}): ${err}")
endif()

if(NOT dump MATCHES "file format pei-i386")
  message(FATAL_ERROR "${IMAGE} is not a PE32 (pei-i386) image")
endif()
if(NOT dump MATCHES "Magic[ \t]+010b[ \t]+\\(PE32\\)")
  message(FATAL_ERROR "${IMAGE}: optional header is not PE32")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${IMAGE} imports no DLL at all: unexpected dump")
endif()
set(bad "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll_lower)
  message(STATUS "imports ${dll}")
  if(NOT dll_lower IN_LIST allowed_dlls)
    list(APPEND bad "${dll}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${IMAGE} imports non-system DLLs: ${bad}")
endif()
