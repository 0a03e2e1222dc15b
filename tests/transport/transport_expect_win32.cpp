#include <windows.h>

#include "transport_fixture.h"

namespace expect {
const int kPeerClosedError = ERROR_BROKEN_PIPE;
const int kCancelledError = ERROR_OPERATION_ABORTED;
// WaitNamedPipeA gives up after 2000 ms when no instance becomes free.
const int kBusyFailureMinMs = 2000 - 100;
}  // namespace expect
