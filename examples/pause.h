/* pause.h - the example's one platform service: waiting a while. */
#ifndef QERNSMGR_EXAMPLE_PAUSE_H
#define QERNSMGR_EXAMPLE_PAUSE_H

void ExamplePause(int milliseconds);

#endif
