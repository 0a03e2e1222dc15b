// One open port as the core sees it: bytes out, bytes in through a
// callback, line settings, and how much output is still on its way.
// Implementations: a tty (termios), a COM port, a network port. Opening
// is a PortOpener's; the failures are an enum plus the system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace commmgr {

// Line settings: 8 data bits, no parity, 1 stop bit, no flow control, at
// this speed.
struct LineSettings {
  int32_t baud = 115200;
};

// Why a port cannot be opened. The answer text is made from it by the
// core (PortOpenFailureText), the same on every OS.
enum class PortOpenError {
  kNone,
  kHeld,        // another program has it ("... is held by another program")
  kCannotOpen,  // "cannot open PATH: <system>"
  kCannotLock,  // "cannot lock PATH: <system>"
  kNotATty,     // "PATH is not a tty: <system>"
  kUnsupportedBaud,  // "unsupported baud rate N"
  kCannotConfigure,  // "cannot set raw mode on PATH: <system>"
  kUnreachable,      // a network port: "cannot reach PATH: <system>"
};

struct PortOpenFailure {
  PortOpenError error = PortOpenError::kNone;
  std::string systemText;  // strerror / FormatMessage text, may be ""
};

// "PATH is held by another program", "cannot open PATH: No such file or
// directory", ... (without "FAILED: "); holders are added by the caller.
std::string PortOpenFailureText(const std::string& path, int32_t baud,
                                const PortOpenFailure& failure);

class PortIo {
 public:
  // Called on the loop thread, never from inside a call of the core into
  // the port. An implementation that reads on another thread hands its
  // callbacks to the core's loop with Loop::Post. A port may be destroyed
  // from inside any of them.
  struct Callbacks {
    // Bytes read from the device, at most kMaxPayload at a time.
    std::function<void(const char* data, size_t length)> data;
    // After a Write that took nothing: room again.
    std::function<void()> writable;
    // The device is gone or failed ("hang-up", "end of file", the system's
    // text); no callback follows.
    std::function<void(const std::string& why)> error;
  };

  // Closes at once: unsent output is dropped, the close never waits on
  // the device. Use OutputPending to linger first.
  virtual ~PortIo() = default;

  // Starts reading (delivered through `callbacks`). Once only.
  virtual void Start(Callbacks callbacks) = 0;
  // Takes what the device takes now: the number of bytes (0..length), or
  // -1 with `error` set to the system's text (the port is then broken).
  // After a part the caller offers the rest; after 0 it waits for
  // `writable`.
  virtual int64_t Write(const char* data, size_t length,
                        std::string* error) = 0;
  // Bytes taken by Write that the device has not sent yet.
  virtual size_t OutputPending() = 0;
  // Back-pressure: while off nothing is read (data stays in the device or
  // its driver); data already read may still arrive.
  virtual void SetReading(bool on) = 0;
  // Stops reading and every callback: what stays is draining output
  // (released ports linger until OutputPending is 0, at most a second).
  virtual void Stop() = 0;
  virtual bool Configure(const LineSettings& settings,
                         PortOpenFailure* failure) = 0;
  // The path or address the port was opened by.
  virtual const std::string& path() const = 0;
};

// Opens ports of one kind ("" is the platform's serial ports).
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  // Null with `failure` set when the port cannot be had. Exclusive: a
  // second open of the same port fails with kHeld.
  virtual std::unique_ptr<PortIo> Open(const std::string& path,
                                       const LineSettings& settings,
                                       PortOpenFailure* failure) = 0;

  // The port, or null and why not, once the open is done.
  using OpenDone = std::function<void(std::unique_ptr<PortIo> port,
                                      const PortOpenFailure& failure)>;
  // Opens without blocking the loop: `done` is called once, on the loop
  // thread, at once or later (a network port connecting). The core uses
  // this form; by default it is Open, done at once.
  virtual void OpenAsync(const std::string& path, const LineSettings& settings,
                         OpenDone done) {
    PortOpenFailure failure;
    std::unique_ptr<PortIo> port = Open(path, settings, &failure);
    done(std::move(port), failure);
  }
};

}  // namespace commmgr
