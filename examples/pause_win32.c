/*
 * Waits by passing the milliseconds to Sleep, which needs no splitting.
 */
#include <windows.h>

#include "pause.h"

void ExamplePause(int milliseconds) { Sleep((DWORD)milliseconds); }
