// The event loop as the core sees it: deferred work, timers, work posted
// from other threads, and the stop signals as events. Each OS has its own
// implementation (an epoll loop, an IOCP loop); watching descriptors or
// handles is theirs, and they hand out LoopHandles for those too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace commmgr {

// Monotonic milliseconds (std::chrono::steady_clock).
int64_t NowMs();

// One registration with a loop: a timer, a watch, a signal subscription.
// Dropping or resetting the handle ends it; once ended its callback is
// never called again, also when it ends from inside that callback. A
// handle may outlive its loop (it then does nothing). Loop thread only.
class LoopHandle {
 public:
  // What an implementation keeps for one registration.
  class Token {
   public:
    virtual ~Token() = default;
    // Ends the registration (called at most once).
    virtual void Cancel() = 0;
    // Registered and, for a one-shot timer, not fired yet.
    virtual bool Active() const = 0;
  };

  LoopHandle() = default;
  explicit LoopHandle(std::unique_ptr<Token> token)
      : m_token(std::move(token)) {}
  ~LoopHandle() { Reset(); }
  LoopHandle(LoopHandle&& other) noexcept = default;
  LoopHandle& operator=(LoopHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      m_token = std::move(other.m_token);
    }
    return *this;
  }
  LoopHandle(const LoopHandle&) = delete;
  LoopHandle& operator=(const LoopHandle&) = delete;

  // Ends the registration; does nothing when there is none.
  void Reset() {
    if (!m_token) return;
    std::unique_ptr<Token> token = std::move(m_token);
    token->Cancel();
  }
  bool active() const { return m_token && m_token->Active(); }
  explicit operator bool() const { return active(); }
  Token* token() const { return m_token.get(); }

 private:
  std::unique_ptr<Token> m_token;
};

using Timer = LoopHandle;

class Loop {
 public:
  virtual ~Loop() = default;

  // Runs `work` on the loop thread once the event being handled is done
  // and before the loop waits again, in the order deferred (work deferred
  // by deferred work runs in the same pass). Loop thread only.
  virtual void Defer(std::function<void()> work) = 0;
  // Any thread: runs `work` on the loop thread soon, waking the loop.
  virtual void Post(std::function<void()> work) = 0;
  // A one-shot timer, due `delayMs` from now (below 0: now). Timers due
  // in the same pass run in the order of their due time, then of start.
  virtual Timer StartTimer(int64_t delayMs, std::function<void()> callback) = 0;
  // Calls `callback` on the loop thread with the signal's name ("Terminated",
  // "Interrupt", a console or service stop) whenever the OS asks the
  // daemon to stop.
  virtual LoopHandle OnStopSignal(
      std::function<void(const std::string& name)> callback) = 0;

  // Dispatches until Stop(). Stop may be called from any callback.
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

}  // namespace commmgr
