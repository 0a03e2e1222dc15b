// The bridge on Linux: a pseudo-terminal whose master side this process
// holds. The port's data, handed over by the library's data callback,
// waits in a bounded buffer until the pty takes it; when the buffer is
// full the callback waits, so the library and then the daemon stop reading
// the device (their back-pressure). What programs write to the pty is
// written to the port, one library write per read, results checked.
#include <QERNSMgr.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bounded_int.h"
#include "command_support.h"
#include "pty_bridge.h"
#include "results.h"
#include "server_check.h"

namespace qerncli {
namespace {

// The port's bytes waiting for the pty: at most this much, then the
// library's callback waits.
constexpr size_t kMaxBuffered = 64 * 1024;
// One library write carries at most this much.
constexpr size_t kMaxWrite = 1024;
// How often the loop looks at a pty nobody has open, and at the signals.
constexpr int kIdleLookMs = 50;
// While the device is away, the list is asked again at least this often.
constexpr int kAwayLookMs = 1000;

// What the library's threads hand to the loop. The callbacks run with a
// library lock held: they only queue and wake the loop.
class Inbox {
 public:
  Inbox() : m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Inbox() {
    if (m_wakeFd >= 0) close(m_wakeFd);
  }
  bool ok() const { return m_wakeFd >= 0; }
  int wakeFd() const { return m_wakeFd; }

  // From the data callback: waits while the buffer is full (unless the
  // bridge is stopping or drops data), then appends.
  void PushData(const char* data, size_t length) {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_space.wait(hold, [&] {
      return m_bStopping || m_bDropping || m_data.size() < kMaxBuffered;
    });
    if (m_bStopping) return;
    if (m_bDropping) {
      m_lDropped += length;
      return;
    }
    m_data.append(data, length);
    hold.unlock();
    Wake();
  }
  void PushState(int32_t state) {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_states.push_back(state);
    }
    Wake();
  }
  // Up to `max` bytes from the front, without taking them.
  std::string Peek(size_t max) {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_data.substr(0, max);
  }
  void Consume(size_t count) {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_data.erase(0, count);
    }
    m_space.notify_all();
  }
  bool HasData() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return !m_data.empty();
  }
  std::vector<int32_t> TakeStates() {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<int32_t> states(m_states.begin(), m_states.end());
    m_states.clear();
    return states;
  }
  // While no program has the pty open the port's data goes nowhere.
  void SetDropping(bool dropping) {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_bDropping = dropping;
      if (dropping) {
        m_lDropped += m_data.size();
        m_data.clear();
      }
    }
    m_space.notify_all();
  }
  // Ends every wait of the callback for good.
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_bStopping = true;
    }
    m_space.notify_all();
  }
  void Clear() {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_data.clear();
    }
    m_space.notify_all();
  }
  void TakeWake() {
    uint64_t count;
    while (read(m_wakeFd, &count, sizeof(count)) > 0) {
    }
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof(one)) < 0) {
      // The counter is full: the loop is awake already.
    }
  }

  const int m_wakeFd;
  std::mutex m_mutex;
  std::condition_variable m_space;
  std::string m_data;
  std::deque<int32_t> m_states;
  bool m_bStopping = false;
  bool m_bDropping = true;  // until a program opens the pty
  size_t m_lDropped = 0;
};

std::atomic<Inbox*> g_inbox{nullptr};

void QERNMGR_CALL OnBridgeData(const char* data, int32_t length) {
  Inbox* inbox = g_inbox.load();
  if (inbox && data && length > 0)
    inbox->PushData(data, static_cast<size_t>(length));
}

void QERNMGR_CALL OnBridgeState(int32_t state) {
  Inbox* inbox = g_inbox.load();
  if (inbox) inbox->PushState(state);
}

std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The pseudo-terminal: its master side, and the slave's path that
// programs open. Closing the master hangs the slave up.
class Pty {
 public:
  ~Pty() { HangUp(); }
  bool Create(const CliOptions& options, std::string* error) {
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      *error = SystemError("cannot make a pseudo-terminal");
      return false;
    }
    // Raw until a program sets its own mode: the tty layer must not echo
    // the device's output back to it or translate line ends.
    struct termios mode;
    if (tcgetattr(slave, &mode) == 0) {
      cfmakeraw(&mode);
      tcsetattr(slave, TCSANOW, &mode);
    }
    bool ok = SetAccess(slave, options, error);
    close(slave);  // programs open it by its path
    if (!ok) {
      close(master);
      return false;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    m_master = master;
    m_path = name;
    return true;
  }
  void HangUp() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
  }
  int master() const { return m_master; }
  const std::string& path() const { return m_path; }

 private:
  static bool SetAccess(int slave, const CliOptions& options,
                        std::string* error) {
    if (!options.ptyGroup.empty()) {
      gid_t group;
      if (!GroupId(options.ptyGroup, &group)) {
        *error = "no group " + options.ptyGroup;
        return false;
      }
      if (fchown(slave, static_cast<uid_t>(-1), group) != 0) {
        *error =
            SystemError("cannot give the pty to group " + options.ptyGroup);
        return false;
      }
    }
    if (options.ptyMode >= 0 &&
        fchmod(slave, static_cast<mode_t>(options.ptyMode)) != 0) {
      *error = SystemError("cannot set the pty's mode");
      return false;
    }
    return true;
  }
  static bool GroupId(const std::string& name, gid_t* id) {
    int32_t number = 0;
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        qerncmdline::ParseBoundedInt(name, 0, INT32_MAX, &number)) {
      *id = static_cast<gid_t>(number);
      return true;
    }
    struct group entry, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(),
                   &found) != 0 ||
        !found)
      return false;
    *id = found->gr_gid;
    return true;
  }

  int m_master = -1;
  std::string m_path;
};

// The link a user configures programs with. Only a symbolic link is ever
// replaced or removed, and on removal only while it points at our pty.
class StableLink {
 public:
  explicit StableLink(std::string path) : m_path(std::move(path)) {}
  ~StableLink() { Remove(); }
  bool Point(const std::string& target, std::string* error) {
    if (m_path.empty()) return true;
    struct stat info;
    if (lstat(m_path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
      *error = m_path + " exists and is not a symbolic link: left alone";
      return false;
    }
    // A new link beside it, renamed over the old one: programs never find
    // the path missing or half made.
    const std::string temporary =
        m_path + ".new." + std::to_string(static_cast<long long>(getpid()));
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
      *error = SystemError("cannot make the link " + m_path);
      return false;
    }
    if (rename(temporary.c_str(), m_path.c_str()) != 0) {
      *error = SystemError("cannot make the link " + m_path);
      unlink(temporary.c_str());
      return false;
    }
    m_target = target;
    return true;
  }
  void Remove() {
    if (m_path.empty() || m_target.empty()) return;
    char buffer[256];
    ssize_t n = readlink(m_path.c_str(), buffer, sizeof(buffer) - 1);
    if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == m_target)
      unlink(m_path.c_str());
    m_target.clear();
  }

 private:
  const std::string m_path;
  std::string m_target;
};

class Bridge {
 public:
  Bridge(Session& session, const CliOptions& options)
      : m_session(session), m_options(options), m_link(options.linkPath) {}
  ~Bridge();
  int Run();

 private:
  bool Register();
  int FindPort(PortList* list);
  int OpenAndServe(int32_t port, const PortList& list);
  bool Serve();
  bool StillListed();
  void Away();
  bool Reopen();
  void ReadPty();
  void WritePty();
  bool Report(const std::string& text);

  Session& m_session;
  const CliOptions& m_options;
  Inbox m_inbox;
  Pty m_pty;
  StableLink m_link;
  int32_t m_port = -1;
  bool m_bRegistered = false;
  bool m_bPortOpen = false;
  bool m_bProgramThere = false;  // some program has the pty open
  int64_t m_lWriteFailures = 0;
};

Bridge::~Bridge() {
  m_inbox.Stop();
  if (m_bPortOpen) {
    int32_t result = QERNMGR_Close(m_port);
    if (result != QERNMGR_SUCCESS)
      Error("closing port " + std::to_string(m_port) + ": " +
            ResultText(result));
  }
  if (m_bRegistered) {
    QERNMGR_UnRegisterCommDataReadCallback(&OnBridgeData, m_port);
    QERNMGR_UnRegisterDeviceStateProcessCallback(&OnBridgeState);
  }
  g_inbox.store(nullptr);
  m_link.Remove();
  if (m_lWriteFailures > 0)
    Error(std::to_string(m_lWriteFailures) + " write(s) to port " +
          std::to_string(m_port) + " failed");
}

bool Bridge::Report(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "qernsmgr: %s\n", text.c_str());
  return true;
}

// The port the argument names; with --wait the server and the device are
// waited for. An exit code.
int Bridge::FindPort(PortList* list) {
  const std::string& spec = m_options.args[0];
  bool told = false;
  for (;;) {
    ServerState state = m_session.Probe(list, m_options.waitMs);
    if (state == ServerState::kUp || state == ServerState::kListFailed) {
      m_port = ResolvePortSpec(spec, *list);
      if (m_port == -2) {
        Error("not a port: " + spec + " (a number or DEVICE:INTERFACE)");
        return kExitUsage;
      }
      if (m_port >= 0) return kExitOk;
      if (!m_options.waitForDevice) {
        Error("unknown port " + spec + " (qernsmgr list shows the ports)");
        return kExitUnknownPort;
      }
    } else if (!m_options.waitForDevice) {
      std::fprintf(stderr, "qernsmgr: no server: %s",
                   DiagnoseNoServer().c_str());
      return kExitNoServer;
    }
    if (!told) Report("waiting for port " + spec);
    told = true;
    for (int waited = 0; waited < kAwayLookMs; waited += kIdleLookMs) {
      if (StopRequested()) return StopExitCode();
      m_inbox.TakeStates();
      usleep(kIdleLookMs * 1000);
    }
  }
}

bool Bridge::Register() {
  g_inbox.store(&m_inbox);
  if (QERNMGR_RegisterCommDataReadCallback(&OnBridgeData, m_port) !=
      QERNMGR_SUCCESS)
    return false;
  if (QERNMGR_RegisterDeviceStateProcessCallback(&OnBridgeState) !=
      QERNMGR_SUCCESS) {
    QERNMGR_UnRegisterCommDataReadCallback(&OnBridgeData, m_port);
    return false;
  }
  m_bRegistered = true;
  return true;
}

int Bridge::OpenAndServe(int32_t port, const PortList& list) {
  int32_t result = QERNMGR_Open(port);
  if (result != QERNMGR_SUCCESS) {
    std::string why = ResultText(result);
    if (result == QERNMGR_ERR_FAILED) {
      PortList now;
      const PortRow* row = nullptr;
      if (EnumeratePorts(&now) == QERNMGR_SUCCESS) row = now.Find(port);
      if (!row) row = list.Find(port);
      why = row && !row->Free()
                ? "the port is busy: " + UseExplanation(*row)
                : "the port is busy or the server refused to open it; the "
                  "server's log tells why";
    }
    Error("cannot open port " + std::to_string(port) + ": " + why);
    return result == QERNMGR_ERR_FAILED    ? kExitPortBusy
           : result == QERNMGR_ERR_TIMEOUT ? kExitTimeout
                                           : kExitFailure;
  }
  m_bPortOpen = true;
  std::string error;
  if (!m_pty.Create(m_options, &error) || !m_link.Point(m_pty.path(), &error)) {
    Error(error);
    return kExitFailure;
  }
  std::printf("%s\n", m_pty.path().c_str());
  std::fflush(stdout);
  const PortRow* row = list.Find(port);
  Report(
      "port " + std::to_string(port) +
      (row && !row->path.empty() ? " (" + row->path + ")" : "") + " on " +
      m_pty.path() +
      (m_options.linkPath.empty() ? "" : " (link " + m_options.linkPath + ")"));
  return kExitOk;
}

int Bridge::Run() {
  if (!m_inbox.ok()) {
    Error(SystemError("cannot make an event descriptor"));
    return kExitFailure;
  }
  PortList list;
  int code = FindPort(&list);
  if (code != kExitOk) return code;
  if (!Register()) {
    Error("cannot register the bridge's callbacks");
    return kExitFailure;
  }
  code = OpenAndServe(m_port, list);
  if (code != kExitOk) return code;
  while (Serve()) {
    if (!m_options.waitForDevice) {
      Error("port " + std::to_string(m_port) +
            " is gone (device pulled out or server lost); ending (--wait "
            "keeps waiting)");
      return kExitNoServer;
    }
    if (!Reopen()) break;
  }
  return StopRequested() ? StopExitCode() : kExitOk;
}

// True when the port is still in the server's list.
bool Bridge::StillListed() {
  PortList now;
  return EnumeratePorts(&now) == QERNMGR_SUCCESS && now.Find(m_port);
}

// Carries bytes both ways until a signal (false) or the port going (true).
bool Bridge::Serve() {
  m_bProgramThere = false;
  m_inbox.SetDropping(true);
  while (!StopRequested()) {
    for (int32_t state : m_inbox.TakeStates()) {
      if (state == QERNMGR_DEV_STATE_PULLOUT && !StillListed()) {
        Away();
        return true;
      }
    }
    struct pollfd fds[2] = {{m_inbox.wakeFd(), POLLIN, 0},
                            {m_pty.master(), 0, 0}};
    if (m_bProgramThere) {
      fds[1].events = POLLIN;
      if (m_inbox.HasData()) fds[1].events |= POLLOUT;
    }
    // Without a program the master only reports a hang-up: look again
    // now and then instead of spinning on it.
    int ready = poll(fds, m_bProgramThere ? 2 : 1,
                     m_bProgramThere ? 4 * kIdleLookMs : kIdleLookMs);
    if (ready < 0 && errno != EINTR) {
      Error(SystemError("poll"));
      return false;
    }
    if (fds[0].revents) m_inbox.TakeWake();
    if (!m_bProgramThere) {
      struct pollfd look = {m_pty.master(), POLLIN, 0};
      if (poll(&look, 1, 0) >= 0 && !(look.revents & POLLHUP)) {
        m_bProgramThere = true;
        m_inbox.SetDropping(false);
      }
      continue;
    }
    if (fds[1].revents & POLLOUT) WritePty();
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ReadPty();
  }
  return false;
}

// What the program wrote, to the port.
void Bridge::ReadPty() {
  char buffer[kMaxWrite];
  ssize_t n = read(m_pty.master(), buffer, sizeof(buffer));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // EIO: the last program closed the pty.
    m_bProgramThere = false;
    m_inbox.SetDropping(true);
    return;
  }
  int32_t sendResult = 0;
  int32_t result =
      QERNMGR_Write(m_port, buffer, static_cast<int32_t>(n), 0, &sendResult);
  if (result == QERNMGR_SUCCESS) return;
  ++m_lWriteFailures;
  std::string why = "writing " + std::to_string(n) + " byte(s) to port " +
                    std::to_string(m_port) + " failed: " + ResultText(result);
  if (sendResult != 0) why += " (reason: " + ResultText(sendResult) + ")";
  Error(why);
}

// The port's data, to the program, as much as the pty takes now.
void Bridge::WritePty() {
  for (;;) {
    std::string chunk = m_inbox.Peek(4096);
    if (chunk.empty()) return;
    ssize_t n = write(m_pty.master(), chunk.data(), chunk.size());
    if (n <= 0) return;  // full: POLLOUT says when it takes more
    m_inbox.Consume(static_cast<size_t>(n));
  }
}

// The device went: programs see a hang-up, the link goes.
void Bridge::Away() {
  m_bPortOpen = false;
  m_inbox.SetDropping(true);
  m_pty.HangUp();
  m_link.Remove();
  Report("device pulled out: port " + std::to_string(m_port) +
         " is gone; the pty hung up");
}

// Waits for the port to come back and serves it on a new pty; false on a
// signal or a failure.
bool Bridge::Reopen() {
  Report("waiting for port " + std::to_string(m_port) + " to return");
  int sinceLook = 0;
  while (!StopRequested()) {
    bool look = sinceLook >= kAwayLookMs;
    for (int32_t state : m_inbox.TakeStates())
      if (state == QERNMGR_DEV_STATE_INSERT) look = true;
    if (look) {
      sinceLook = 0;
      PortList now;
      if (EnumeratePorts(&now) == QERNMGR_SUCCESS && now.Find(m_port)) {
        if (QERNMGR_Open(m_port) == QERNMGR_SUCCESS) {
          m_bPortOpen = true;
          std::string error;
          if (!m_pty.Create(m_options, &error) ||
              !m_link.Point(m_pty.path(), &error)) {
            Error(error);
            return false;
          }
          std::printf("%s\n", m_pty.path().c_str());
          std::fflush(stdout);
          Report("port " + std::to_string(m_port) + " is back: on " +
                 m_pty.path());
          return true;
        }
      }
    }
    struct pollfd wake = {m_inbox.wakeFd(), POLLIN, 0};
    if (poll(&wake, 1, kIdleLookMs) > 0) m_inbox.TakeWake();
    sinceLook += kIdleLookMs;
  }
  return false;
}

}  // namespace

int RunPty(Session& session, const CliOptions& options) {
  Bridge bridge(session, options);
  return bridge.Run();
}

}  // namespace qerncli
