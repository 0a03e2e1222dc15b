// <windows.h> for the Windows server's files. Its `interface` macro (from
// objbase.h) would rename parameters of the core's headers.
#pragma once

#include <windows.h>

#ifdef interface
#undef interface
#endif
