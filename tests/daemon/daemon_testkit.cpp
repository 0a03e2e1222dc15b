/*
 * Starts the daemon binary as a child process and talks to it as a client would, with
 * pseudo-terminals as the serial devices. Each daemon writes its output to a log file, which the
 * tests search, and counts as started once a RawClient can connect. Requests go out as one frame
 * per socket message. Incoming messages are decoded, checked and queued in m_frames, from where
 * the waiting calls pick what they want and leave the rest for later calls. Waits run against a
 * deadline and report a timeout through their result.
 */
#include "daemon_testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef QERN_COMMMGR_PATH
#error "QERN_COMMMGR_PATH must name the daemon binary"
#endif

namespace daemontest {
namespace {

// lstat does not follow links, so a symbolic link is removed itself and not what it points to. A
// missing path is no error. The path is put between single quotes for the shell and must not
// contain one.
void RemoveTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) {
      // Left behind in /tmp; nothing else depends on it.
    }
    return;
  }
  unlink(path.c_str());
}

// Overwrites four bytes in place and does not grow the string, so the caller sizes it first.
// memcpy works at any alignment.
void PutInt32(std::string& out, size_t at, int32_t value) {
  memcpy(&out[at], &value, 4);  // the test machines are little-endian
}

// Does not check the range: the callers make sure that four bytes are there.
int32_t GetInt32(const std::string& in, size_t at) {
  int32_t value;
  memcpy(&value, in.data() + at, 4);
  return value;
}

// Returns in the parent only, with the child's pid or -1 if fork failed. The child either becomes
// the daemon or exits with 127.
pid_t SpawnDaemon(const std::vector<std::string>& args,
                  const std::string& logPath) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (log >= 0) {
    dup2(log, STDERR_FILENO);
    dup2(log, STDOUT_FILENO);
  }
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, STDIN_FILENO);
  std::vector<char*> argv;
  std::string path = DaemonPath();
  argv.push_back(&path[0]);
  // Never the machine's config file: a test's own --config comes later
  // and wins.
  std::vector<std::string> copies = {"--config", ""};
  copies.insert(copies.end(), args.begin(), args.end());
  // argv points into the strings of `copies`, so the vector must be complete by now: a later
  // insert could move them and leave the pointers dangling.
  for (std::string& arg : copies) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  _exit(127);
}

// Returns the exit code, 128 plus the signal number for a killed process (137 after SIGKILL), or
// -1 at the timeout. After -1 the process may still be running, and the caller has to deal with
// it.
int WaitPid(pid_t pid, int timeoutMs) {
  const int64_t until = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (NowMs() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// The integer division drops the part below a millisecond: 12 s and 345678 µs give 12345.0.
// DecodeFrame insists on whole values like this.
double WallClockMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) * 1000.0 +
         static_cast<double>(now.tv_usec / 1000);
}

std::string DaemonPath() { return QERN_COMMMGR_PATH; }

// ---- TempDir ---------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp writes the final name into this array, so it cannot be a string constant. If it fails
  // the path stays empty and the destructor removes nothing.
  char pattern[] = "/tmp/qern-daemon-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  m_path = made ? made : "";
}

TempDir::~TempDir() {
  if (!m_path.empty()) RemoveTree(m_path);
}

std::string TempDir::Sub(const std::string& name) const {
  std::string path = m_path + "/" + name;
  // The result is ignored, so asking again for a name that exists returns the same directory.
  mkdir(path.c_str(), 0700);
  return path;
}

// ---- PtyInterface ----------------------------------------------------------

PtyInterface::PtyInterface(const std::string& watchDir,
                           const std::string& linkName)
    : m_linkPath(watchDir + "/" + linkName) {
  int slave = -1;
  char name[128];
  // After a failure m_slavePath stays empty, and Link then creates nothing.
  if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0) return;
  m_slavePath = name;
  close(slave);
  // Non-blocking, so that Write and Read can keep their deadlines on a full or empty pty.
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
  // A daemon spawned later must not inherit the master. With a copy open there, CloseMaster would
  // not hang up the line.
  fcntl(m_master, F_SETFD, FD_CLOEXEC);
  Link();
}

PtyInterface::~PtyInterface() {
  Unlink();
  CloseMaster();
}

// Together with Unlink this lets a device appear and vanish while the pty itself lives on. A link
// that already exists is left as it is.
void PtyInterface::Link() {
  if (!m_slavePath.empty()) symlink(m_slavePath.c_str(), m_linkPath.c_str());
}

void PtyInterface::Unlink() { unlink(m_linkPath.c_str()); }

void PtyInterface::CloseMaster() {
  if (m_master >= 0) close(m_master);
  // Marks it closed, so that the destructor does not close a descriptor number that may be in use
  // again.
  m_master = -1;
}

// Retries after 2 ms when the pty takes nothing, for 5 seconds in all. On false, a part of the
// bytes may already have gone out.
bool PtyInterface::Write(const std::string& bytes) {
  size_t done = 0;
  const int64_t until = NowMs() + 5000;
  while (done < bytes.size() && NowMs() < until) {
    ssize_t wrote = write(m_master, bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return done == bytes.size();
}

// May return more than `count`, since each read takes up to 4096 bytes, or less when the time runs
// out.
std::string PtyInterface::Read(size_t count, int timeoutMs) {
  std::string got;
  const int64_t until = NowMs() + timeoutMs;
  char buffer[4096];
  while (got.size() < count && NowMs() < until) {
    struct pollfd wait = {m_master, POLLIN, 0};
    poll(&wait, 1, 10);
    ssize_t n = read(m_master, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// ---- Daemon ----------------------------------------------------------------

Daemon::Daemon(const std::string& runtimeDir, std::vector<std::string> args)
    : m_runtimeDir(runtimeDir) {
  static int started = 0;
  // The running number gives each daemon of a test process its own log, beside the runtime
  // directory and not inside it: "run" leads to "run.daemon1.log".
  m_logPath = runtimeDir + ".daemon" + std::to_string(++started) + ".log";
  args.insert(args.begin(), {"--runtime-dir", runtimeDir});
  m_pid = SpawnDaemon(args, m_logPath);
  const std::string path = socketPath();
  m_started = WaitUntil(
      [&] {
        // A daemon that exits early ends the wait at once instead of using up the 10 seconds. It
        // is reaped here, and the -1 in m_pid turns the result into "not started" below.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
          m_pid = -1;
          return true;
        }
        RawClient probe;
        return probe.Connect(path);
      },
      10000);
  m_started = m_started && m_pid > 0;
}

// Kills only a daemon not yet reaped. Stop and WaitExit set m_pid to -1 once it has ended, because
// its pid may by then belong to another process.
Daemon::~Daemon() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

std::string Daemon::socketPath() const {
  return m_runtimeDir + "/" + kPipeName;
}

std::string Daemon::Log() const { return ReadFile(m_logPath); }

// Counts occurrences, not lines, and overlapping ones too, as the search resumes one character
// further on: "aa" is found twice in "aaa".
size_t Daemon::CountInLog(const std::string& text) const {
  const std::string log = Log();
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos;
       at = log.find(text, at + 1))
    ++count;
  return count;
}

size_t Daemon::CountLines(const std::string& a, const std::string& b) const {
  std::istringstream log(Log());
  size_t count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
      ++count;
  return count;
}

bool Daemon::WaitForLog(const std::string& text, int timeoutMs) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; },
                   timeoutMs);
}

int Daemon::Stop(int signal, int timeoutMs) {
  if (m_pid <= 0) return -1;
  kill(m_pid, signal);
  int status = WaitPid(m_pid, timeoutMs);
  // On a timeout m_pid is kept, so the destructor still kills the process.
  if (status >= 0) m_pid = -1;
  return status;
}

int Daemon::WaitExit(int timeoutMs) {
  if (m_pid <= 0) return -1;
  int status = WaitPid(m_pid, timeoutMs);
  if (status >= 0) m_pid = -1;
  return status;
}

int RunDaemonToExit(const std::vector<std::string>& args, std::string* log,
                    int timeoutMs) {
  char pattern[] = "/tmp/qern-daemon-run-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  pid_t pid = SpawnDaemon(args, pattern);
  int status = WaitPid(pid, timeoutMs);
  // -1 also covers a daemon that did not exit in time. It is killed and reaped before the log is
  // read, so the log is complete.
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (log) *log = ReadFile(pattern);
  unlink(pattern);
  return status;
}

// ---- Frames ----------------------------------------------------------------

std::string Frame::Text() const {
  // Ends at the first zero byte, or at the end of the payload if there is none: "OPEN" followed by
  // two zeros gives "OPEN".
  return std::string(payload.c_str(), strnlen(payload.data(), payload.size()));
}

std::string EncodeFrame(int32_t port, int32_t command, int32_t dataType,
                        const std::string& payload, int32_t milliseconds,
                        double timeStamp) {
  // The header has 32 bytes: port, command, data type and payload size at 0, 4, 8 and 12, the time
  // stamp as a double at 16, milliseconds at 24 and a reserved word at 28. "OPEN" makes a message
  // of 36 bytes with size 4. A negative timeStamp stands for the present time.
  std::string message(32 + payload.size(), '\0');
  PutInt32(message, 0, port);
  PutInt32(message, 4, command);
  PutInt32(message, 8, dataType);
  PutInt32(message, 12, static_cast<int32_t>(payload.size()));
  double stamp = timeStamp < 0 ? WallClockMs() : timeStamp;
  memcpy(&message[16], &stamp, 8);
  PutInt32(message, 24, milliseconds);
  PutInt32(message, 28, 0);
  memcpy(&message[32], payload.data(), payload.size());
  return message;
}

// `why` names the first check that failed and must not be null. From 32 bytes up the fields are
// filled in even when a check then fails. An empty payload is an error, so a valid message has at
// least 33 bytes.
bool DecodeFrame(const std::string& message, Frame* frame, std::string* why) {
  if (message.size() < 32 || message.size() > 10240) {
    *why = "message of " + std::to_string(message.size()) + " bytes";
    return false;
  }
  frame->port = GetInt32(message, 0);
  frame->command = GetInt32(message, 4);
  frame->dataType = GetInt32(message, 8);
  frame->size = GetInt32(message, 12);
  memcpy(&frame->timeStamp, message.data() + 16, 8);
  frame->milliseconds = GetInt32(message, 24);
  frame->reserved = GetInt32(message, 28);
  frame->payload = message.substr(32);
  // Taken after the message arrived, so a stamp from the daemon on the same clock cannot be later.
  // The range check is written as a negation, which makes NaN fail as well.
  const double now = WallClockMs();
  if (frame->port < 0 || frame->port > 255)
    *why = "port";
  else if (frame->command < 20160 || frame->command > 20163)
    *why = "command";
  else if (frame->dataType < 20150 || frame->dataType > 20153)
    *why = "data type";
  else if (frame->size < 1 ||
           static_cast<size_t>(frame->size) != frame->payload.size())
    *why = "size";
  else if (frame->milliseconds < 0)
    *why = "milliseconds";
  else if (!(frame->timeStamp >= 0.0 && frame->timeStamp <= now))
    *why = "time stamp";
  else if (frame->timeStamp != std::floor(frame->timeStamp))
    *why = "time stamp not whole";
  else
    return true;
  return false;
}

// ---- RawClient -------------------------------------------------------------

RawClient::~RawClient() { Close(); }

bool RawClient::Connect(const std::string& socketPath) {
  Close();
  m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero. One that is too long is refused, as a shortened
  // one would name another file.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (connect(m_fd, reinterpret_cast<struct sockaddr*>(&address),
              sizeof address) != 0) {
    Close();
    return false;
  }
  m_closed = false;
  return true;
}

void RawClient::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

// On this socket type one send is one message, so frames need no separators. MSG_NOSIGNAL makes a
// closed peer an error result instead of a SIGPIPE that would end the test process.
bool RawClient::SendRaw(const std::string& message) {
  return send(m_fd, message.data(), message.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

bool RawClient::SendControl(int32_t port, const std::string& text) {
  return SendRaw(EncodeFrame(port, kControl, kDataControl, text));
}

bool RawClient::SendWrite(int32_t port, const std::string& data) {
  return SendRaw(EncodeFrame(port, kPortData, kDataAt, data));
}

bool RawClient::ReceiveOne(int timeoutMs) {
  if (m_fd < 0 || m_closed) return false;
  struct pollfd wait = {m_fd, POLLIN, 0};
  if (poll(&wait, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return false;
  // One byte more than the largest valid message. An oversized one then arrives with 10241 bytes
  // and fails the check in DecodeFrame, instead of being cut to a size that looks valid.
  std::string message(10241, '\0');
  ssize_t got = recv(m_fd, &message[0], message.size(), MSG_DONTWAIT);
  if (got <= 0) {
    // 0 means that the daemon closed the connection. EAGAIN and EINTR only mean that there is
    // nothing to read now, and the connection stays usable.
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) m_closed = true;
    return false;
  }
  message.resize(static_cast<size_t>(got));
  Frame frame;
  std::string why;
  // A frame that fails the check is recorded in m_errors and still queued below, so a waiting
  // caller gets to see it.
  if (!DecodeFrame(message, &frame, &why))
    m_errors.push_back("bad frame from the daemon: " + why);
  m_frames.push_back(std::move(frame));
  return true;
}

std::optional<Frame> RawClient::Next(int timeoutMs) {
  return NextMatching([](const Frame&) { return true; }, timeoutMs);
}

// Frames that do not match stay queued in their order: data that arrives before an answer is still
// there for PortData. Queued frames are looked at before the deadline and the close, so they can
// be fetched after the daemon has gone, and a timeout of 0 looks at nothing else.
std::optional<Frame> RawClient::NextMatching(
    const std::function<bool(const Frame&)>& match, int timeoutMs) {
  const int64_t until = NowMs() + timeoutMs;
  // Kept across the rounds, so each queued frame is tested once per call.
  size_t checked = 0;
  for (;;) {
    for (; checked < m_frames.size(); ++checked) {
      if (match(m_frames[checked])) {
        Frame found = m_frames[checked];
        m_frames.erase(m_frames.begin() + static_cast<long>(checked));
        return found;
      }
    }
    const int64_t left = until - NowMs();
    if (left <= 0 || m_closed) return std::nullopt;
    ReceiveOne(static_cast<int>(left));
  }
}

static bool IsNotification(const Frame& frame) {
  return frame.command == kControl &&
         (frame.Text() == "INSERT" || frame.Text() == "PULLOUT");
}

// Takes the first control frame that is neither INSERT nor PULLOUT, without comparing ports. Hence
// one request at a time: an answer left over from an earlier one would be taken for this one.
std::optional<Frame> RawClient::Request(int32_t port, const std::string& text,
                                        int timeoutMs) {
  if (!SendControl(port, text)) return std::nullopt;
  return NextMatching(
      [](const Frame& frame) {
        return frame.command == kControl && !IsNotification(frame);
      },
      timeoutMs);
}

std::string RawClient::RequestText(int32_t port, const std::string& text) {
  std::optional<Frame> answer = Request(port, text);
  // The substitute text makes a comparison fail with a readable message and differs from an empty
  // answer.
  return answer ? answer->Text() : std::string("<no answer>");
}

std::string RawClient::Write(int32_t port, const std::string& data) {
  if (!SendWrite(port, data)) return "";
  // Only the kind of frame is compared, not the port. An empty result stands for a failed send as
  // well as for 3 seconds without an answer.
  std::optional<Frame> result = NextMatching(
      [](const Frame& frame) { return frame.command == kSendResult; }, 3000);
  return result ? result->Text() : "";
}

std::optional<Frame> RawClient::Notification(const std::string& text,
                                             int timeoutMs) {
  return NextMatching(
      [&](const Frame& frame) {
        return frame.command == kControl && frame.Text() == text;
      },
      timeoutMs);
}

// Joins whole frames, so the result can be longer than `count`; at a timeout or close it is
// shorter. Frames of other ports stay queued.
std::string RawClient::PortData(int32_t port, size_t count, int timeoutMs) {
  std::string data;
  const int64_t until = NowMs() + timeoutMs;
  while (data.size() < count) {
    const int64_t left = until - NowMs();
    if (left <= 0) break;
    std::optional<Frame> frame = NextMatching(
        [port](const Frame& f) {
          return f.command == kPortData && f.port == port;
        },
        static_cast<int>(left));
    if (!frame) break;
    data += frame->payload;
  }
  return data;
}

bool RawClient::WaitClosed(int timeoutMs) {
  const int64_t until = NowMs() + timeoutMs;
  // The close is reported only after the messages before it have been read, so waiting for it
  // means reading on.
  while (!m_closed && NowMs() < until) {
    if (!ReceiveOne(static_cast<int>(until - NowMs()))) {
      if (m_closed) break;
    }
    // Frames that were still queued are dropped: only the close matters.
    m_frames.clear();
  }
  return m_closed;
}

// ---- ENUMERATE -------------------------------------------------------------

bool SplitDetails(std::string* text,
                  std::map<std::string, std::string>* details) {
  // Turns "tty\0vendor=12\0" into "tty" and the detail vendor with the value 12. A text without a
  // zero byte has no details and is valid as it stands.
  const size_t end = text->find('\0');
  if (end == std::string::npos) return true;
  // After the name: "key=value\0" texts up to the end, nothing else.
  size_t at = end + 1;
  if (at == text->size()) return false;
  while (at < text->size()) {
    const size_t stop = text->find('\0', at);
    if (stop == std::string::npos) return false;
    const std::string detail = text->substr(at, stop - at);
    const size_t equals = detail.find('=');
    // A key must not be empty, but a value may be, and it may contain '=' because only the first
    // one splits.
    if (equals == std::string::npos || equals == 0) return false;
    (*details)[detail.substr(0, equals)] = detail.substr(equals + 1);
    at = stop + 1;
  }
  // The text is cut only after all details were read, so a failure leaves it unchanged, though
  // `details` may already hold some entries.
  text->resize(end);
  return true;
}

bool DecodeEnumerate(const std::string& payload, std::vector<EnumDevice>* out) {
  size_t at = 0;
  // Reads the next number and moves on, or fails without moving if fewer than four bytes are left.
  auto take = [&](int32_t* value) {
    if (at + 4 > payload.size()) return false;
    *value = GetInt32(payload, at);
    at += 4;
    return true;
  };
  auto text = [&](std::string* value) {
    int32_t length;
    // The length is checked for a negative value before the cast, which would turn it into a huge
    // size.
    if (!take(&length) || length < 0 ||
        at + static_cast<size_t>(length) > payload.size())
      return false;
    *value = payload.substr(at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    return true;
  };
  int32_t entries;
  if (!take(&entries) || entries < 0) return false;
  out->clear();
  for (int32_t e = 0; e < entries; ++e) {
    EnumDevice device;
    int32_t items;
    // The calls run from left to right and stop at the first failure, so their order is the order
    // in the message: name, number of ports, then for each port its number, path and open state.
    if (!text(&device.name) || !take(&items) || items < 0 ||
        !SplitDetails(&device.name, &device.details))
      return false;
    for (int32_t i = 0; i < items; ++i) {
      EnumPort port;
      if (!take(&port.number) || !text(&port.path) || !take(&port.open) ||
          !SplitDetails(&port.path, &port.details))
        return false;
      device.ports.push_back(port);
    }
    out->push_back(device);
  }
  // Bytes left over after the last device make the message invalid. The shortest valid one is a
  // count of zero, four bytes.
  return at == payload.size();
}

std::vector<EnumDevice> Enumerate(RawClient& client) {
  std::vector<EnumDevice> devices;
  std::optional<Frame> answer = client.Request(0, "ENUMERATE");
  // Drops devices decoded before an error, so the caller never sees half a list. A failed request
  // and an empty list look the same.
  if (!answer || !DecodeEnumerate(answer->payload, &devices)) devices.clear();
  return devices;
}

// The path must match exactly, and the first match wins. -1 cannot be a real port, as valid
// numbers run from 0 to 255.
int32_t PortOf(const std::vector<EnumDevice>& devices,
               const std::string& path) {
  for (const EnumDevice& device : devices)
    for (const EnumPort& port : device.ports)
      if (port.path == path) return port.number;
  return -1;
}

}  // namespace daemontest
