// Helpers for tests of qernsmgr-commmgr: a private runtime directory, the
// daemon as a child process, pseudo-terminals standing in for a modem's
// interfaces, and a raw SEQPACKET client that speaks the frame protocol.
// The client encodes and decodes frames itself (not with the daemon's code),
// so a fault in the daemon's codec cannot hide behind the same fault here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace daemontest {

constexpr int32_t kPortData = 20160;
constexpr int32_t kControl = 20162;
constexpr int32_t kSendResult = 20163;
constexpr int32_t kDataAt = 20151;
constexpr int32_t kDataControl = 20153;
constexpr const char kPipeName[] = "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME";

// Milliseconds since 1970, as the frame clock counts.
double WallClockMs();
// NowMs, WaitUntil and ReadFile are the shared test helpers (tests/support).
using qern_test::NowMs;
using qern_test::ReadFile;
using qern_test::WaitUntil;

// A directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return m_path; }
  std::string Sub(const std::string& name) const;  // creates it (0700)

 private:
  std::string m_path;
};

// One tty interface: a pty whose slave is linked into the watched
// directory. The slave is closed again, so only the daemon holds it.
class PtyInterface {
 public:
  PtyInterface(const std::string& watchDir, const std::string& linkName);
  ~PtyInterface();

  const std::string& slavePath() const { return m_slavePath; }
  const std::string& linkPath() const { return m_linkPath; }
  int master() const { return m_master; }

  void Link();         // (re)creates the symlink
  void Unlink();       // removes the symlink
  void CloseMaster();  // hangs the tty up
  bool Write(const std::string& bytes);
  // Reads from the master until `count` bytes came or the time is up.
  std::string Read(size_t count, int timeoutMs);

 private:
  int m_master = -1;
  std::string m_slavePath;
  std::string m_linkPath;
};

// qernsmgr-commmgr in a child process, its stderr in a file.
class Daemon {
 public:
  // Starts the binary with --runtime-dir `runtimeDir` and `args`; waits
  // until the socket accepts connections.
  Daemon(const std::string& runtimeDir, std::vector<std::string> args);
  ~Daemon();  // SIGKILL when still running

  bool started() const { return m_started; }
  pid_t pid() const { return m_pid; }
  std::string socketPath() const;
  std::string Log() const;
  size_t CountInLog(const std::string& text) const;
  // Lines of the log that contain both texts.
  size_t CountLines(const std::string& a, const std::string& b) const;
  bool WaitForLog(const std::string& text, int timeoutMs) const;
  // SIGTERM (or `signal`), then the exit status; -1 when it did not end
  // within the time.
  int Stop(int signal = 15, int timeoutMs = 5000);
  // Exit status once the process ended by itself; -1 on time-out.
  int WaitExit(int timeoutMs);

 private:
  std::string m_runtimeDir;
  std::string m_logPath;
  pid_t m_pid = -1;
  bool m_started = false;
};

// Runs the daemon binary to completion (for refused starts).
int RunDaemonToExit(const std::vector<std::string>& args, std::string* log,
                    int timeoutMs = 5000);
std::string DaemonPath();

struct Frame {
  int32_t port = 0;
  int32_t command = 0;
  int32_t dataType = 0;
  int32_t size = 0;
  double timeStamp = 0;
  int32_t milliseconds = 0;
  int32_t reserved = 0;
  std::string payload;
  std::string Text() const;  // payload up to its first zero byte
};

std::string EncodeFrame(int32_t port, int32_t command, int32_t dataType,
                        const std::string& payload, int32_t milliseconds = 3000,
                        double timeStamp = -1 /* now */);
// Checks a message from the daemon the way the library does.
bool DecodeFrame(const std::string& message, Frame* frame, std::string* why);

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(const std::string& socketPath);
  void Close();
  int fd() const { return m_fd; }

  bool SendRaw(const std::string& message);
  bool SendControl(int32_t port, const std::string& text);
  bool SendWrite(int32_t port, const std::string& data);

  // Next message from the daemon (frames already received first).
  std::optional<Frame> Next(int timeoutMs);
  // The first frame (in arrival order) that matches; the others stay.
  std::optional<Frame> NextMatching(
      const std::function<bool(const Frame&)>& match, int timeoutMs);
  // Request and its answer: the next control frame that is not a
  // notification.
  std::optional<Frame> Request(int32_t port, const std::string& text,
                               int timeoutMs = 3000);
  std::string RequestText(int32_t port, const std::string& text);
  // Write and its result text ("" without one).
  std::string Write(int32_t port, const std::string& data);
  std::optional<Frame> Notification(const std::string& text, int timeoutMs);
  // Port data of `port` until `count` bytes came.
  std::string PortData(int32_t port, size_t count, int timeoutMs);
  // True when the daemon closed the connection (within the time).
  bool WaitClosed(int timeoutMs);
  // Frames every message must satisfy failed here (empty when all fine).
  const std::vector<std::string>& protocolErrors() const { return m_errors; }

 private:
  bool ReceiveOne(int timeoutMs);

  int m_fd = -1;
  bool m_closed = false;
  std::deque<Frame> m_frames;
  std::vector<std::string> m_errors;
};

struct EnumPort {
  int32_t number = -1;
  std::string path;  // the item's text up to its first zero byte
  int32_t open = 0;  // value2: 0 free, 1 open by a client, 2 held
  std::map<std::string, std::string> details;  // "if", "holder"
};
struct EnumDevice {
  std::string name;
  std::vector<EnumPort> ports;
  std::map<std::string, std::string> details;  // "cut"
};
// Splits "name\0key=value\0..." into the name and its details; false when
// what follows the name is not a list of zero-terminated key=value texts.
bool SplitDetails(std::string* text,
                  std::map<std::string, std::string>* details);
// Strict decoding: the answer must be exactly the layout, nothing after.
bool DecodeEnumerate(const std::string& payload, std::vector<EnumDevice>* out);
std::vector<EnumDevice> Enumerate(RawClient& client);
// The port number of the interface whose tty is `path` (-1 when absent).
int32_t PortOf(const std::vector<EnumDevice>& devices, const std::string& path);

}  // namespace daemontest
