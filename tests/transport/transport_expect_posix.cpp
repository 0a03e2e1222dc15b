#include <errno.h>

#include "transport_fixture.h"

namespace expect {
const int kPeerClosedError = EPIPE;
const int kCancelledError = ECANCELED;
// Three sleeps of 2000 ms: a busy socket cannot be waited on.
const int kBusyFailureMinMs = 3 * 2000 - 100;
}  // namespace expect
