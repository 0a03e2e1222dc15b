/* example_os.h - the example's platform services: waiting a while, and the
 * per-user directory for the library's log. */
#ifndef QERNSMGR_EXAMPLE_OS_H
#define QERNSMGR_EXAMPLE_OS_H

#include <stddef.h>

void ExamplePause(int milliseconds);

/* Linux: $XDG_STATE_HOME/qernsmgr, else ~/.local/state/qernsmgr; Windows:
 * %LOCALAPPDATA%\qernsmgr. Created (private to the user) when missing.
 * Returns dir, or NULL when it cannot be had. */
const char* ExampleLogDir(char* dir, size_t size);

#endif
