// The busy retry of ConnectServer, shared by both platforms: up to three
// opens; after each one that finds the server busy, a wait; the wait failing
// or timing out ends the retry.
#pragma once

enum class OpenAttempt { kOpened, kBusy, kFailed };

constexpr int OPEN_ATTEMPTS = 3;

// tryOpen() -> OpenAttempt; waitBusy() -> bool (false: give up). True when an
// open succeeded.
template <typename TryOpen, typename WaitBusy>
bool OpenWithBusyRetry(TryOpen tryOpen, WaitBusy waitBusy) {
  for (int attempt = 1;; ++attempt) {
    OpenAttempt result = tryOpen();
    if (result == OpenAttempt::kOpened) return true;
    if (result == OpenAttempt::kFailed || !waitBusy() ||
        attempt >= OPEN_ATTEMPTS) {
      return false;
    }
  }
}
