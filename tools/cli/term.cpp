// term: a serial terminal on one port. On a terminal every key goes to the
// device as typed (raw, no local echo, control bytes included); Ctrl-A is
// the escape key. From a pipe or file it sends line by line.
#include <QERNSMgr.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "command_support.h"
#include "commands.h"
#include "console.h"
#include "line_splitter.h"
#include "results.h"

namespace qerncli {
namespace {

// At the end of piped input the device counts as done after this much
// silence.
constexpr int kQuietMs = 500;
constexpr char kEscapeKey = 0x01;  // C-a
constexpr char kQuitKey = 0x18;    // C-x
constexpr char kHelpKey = 0x08;    // C-h

const char kEscapeHelp[] =
    "*** escape key C-a:\n"
    "***   C-a C-x  quit\n"
    "***   C-a C-h  this help (also C-a h)\n"
    "***   C-a C-a  send C-a to the device\n";

// Reads standard input on its own thread: raw chunks from a terminal,
// lines from a pipe or a file.
class InputReader {
 public:
  explicit InputReader(bool raw) : m_bRaw(raw) {}
  ~InputReader() { Stop(); }
  void Start() {
    m_thread = std::thread([this] { Loop(); });
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Loop() {
    std::string pending;
    char buffer[512];
    while (!m_bStop) {
      int n = ReadStdin(buffer, sizeof(buffer), kPollMs);
      if (n < 0) break;
      if (m_bRaw) {
        if (n > 0) Push(Event::Kind::kInput, std::string(buffer, n));
        continue;
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        Push(Event::Kind::kInput, WithoutCr(pending.substr(0, end)));
        pending.erase(0, end + 1);
      }
    }
    if (m_bStop) return;
    if (!pending.empty()) Push(Event::Kind::kInput, WithoutCr(pending));
    Push(Event::Kind::kInputEnd, "");
  }
  static std::string WithoutCr(std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  }
  void Push(Event::Kind kind, std::string text) {
    Event event;
    event.kind = kind;
    event.bytes = std::move(text);
    event.when = std::chrono::system_clock::now();
    Events().Push(std::move(event));
  }

  const bool m_bRaw;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

class Terminal {
 public:
  Terminal(Context& context, int32_t port, bool raw, std::FILE* capture)
      : m_context(context), m_port(port), m_bRaw(raw), m_capture(capture) {}
  // Runs until quit, a signal, or the end of piped input; an exit code.
  int Run();

 private:
  void ShowDeviceData(const Event& event);
  int OnKeys(const std::string& keys);
  int OnLine(const std::string& line);
  void OnDeviceState(const Event& event);
  int Send(const std::string& bytes);
  void Note(const std::string& text);

  Context& m_context;
  const int32_t m_port;
  const bool m_bRaw;
  std::FILE* m_capture;
  bool m_bOpen = true;
  bool m_bEscape = false;
  bool m_bQuit = false;
  bool m_bAtLineStart = true;
  bool m_bDropNoted = false;
};

void Terminal::Note(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s*** %s\n", m_bAtLineStart ? "" : "\n", text.c_str());
  m_bAtLineStart = true;
}

// Device output for a terminal: CR dropped (a line feed starts the line),
// tab and backspace as they are, other control bytes shown as \xNN so that
// the device cannot drive the user's terminal.
void Terminal::ShowDeviceData(const Event& event) {
  if (m_capture) {
    std::fwrite(event.bytes.data(), 1, event.bytes.size(), m_capture);
    std::fflush(m_capture);
  }
  const bool stamps = m_context.options.timestamps;
  std::string out;
  for (char c : event.bytes) {
    if (c == '\r') continue;
    if (stamps && m_bAtLineStart) out += "[" + Stamp(event.when) + "] ";
    m_bAtLineStart = c == '\n';
    out += (c == '\n' || c == '\t' || c == '\b') ? std::string(1, c)
                                                 : Printable(std::string(1, c));
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

int Terminal::Send(const std::string& bytes) {
  if (bytes.empty()) return kExitOk;
  if (!m_bOpen) {
    if (!m_bDropNoted)
      Note("the port is not open: input dropped until the device returns");
    m_bDropNoted = true;
    return kExitOk;
  }
  for (size_t at = 0; at < bytes.size(); at += kMaxCommandLength + 1) {
    int code = WriteToPort(m_port, bytes.substr(at, kMaxCommandLength + 1));
    if (code != kExitOk) return code;
  }
  return kExitOk;
}

int Terminal::OnKeys(const std::string& keys) {
  std::string out;
  for (char key : keys) {
    if (!m_bEscape) {
      if (key == kEscapeKey)
        m_bEscape = true;
      else
        out += key;
      continue;
    }
    m_bEscape = false;
    if (key == kQuitKey) {
      m_bQuit = true;
      break;
    }
    if (key == kEscapeKey) {
      out += key;
    } else if (key == kHelpKey || key == 'h' || key == 0x7f) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s%s", m_bAtLineStart ? "" : "\n", kEscapeHelp);
      m_bAtLineStart = true;
    } else {
      Note("unknown escape command (C-a C-h shows the commands)");
    }
  }
  return Send(out);
}

int Terminal::OnLine(const std::string& line) {
  if (line.size() > kMaxCommandLength) {
    Error("line too long, not sent");
    return kExitOk;
  }
  return Send(line + "\r");
}

// A pull-out ends the port; when the device (or the server) comes back the
// port is opened again.
void Terminal::OnDeviceState(const Event& event) {
  PortList now;
  const bool listed =
      EnumeratePorts(&now) == QERNMGR_SUCCESS && now.Find(m_port) != nullptr;
  if (listed) m_context.list = now;
  if (m_bOpen) {
    if (listed) return;  // another device came or went
    m_bOpen = false;
    m_context.session.Unwatch(m_port);
    Note(std::string(StateWord(event.state)) + ": port " +
         std::to_string(m_port) + " is gone; waiting for it to return" +
         (m_bRaw ? " (C-a C-x quits)" : ""));
    return;
  }
  if (!listed) return;
  m_bOpen = !OpenQuietly(m_context, m_port);
  m_bDropNoted = false;
  Note(m_bOpen ? "port " + std::to_string(m_port) + " is back: opened again"
               : "port " + std::to_string(m_port) +
                     " is back but could not be opened; waiting");
}

int Terminal::Run() {
  InputReader reader(m_bRaw);
  reader.Start();
  int code = kExitOk;
  bool inputEnded = false;
  Clock::time_point endBy{}, lastData = Clock::now();
  while (!StopRequested() && code == kExitOk && !m_bQuit) {
    Event event;
    if (Events().Pop(&event, kPollMs)) {
      if (event.kind == Event::Kind::kData && event.port == m_port) {
        ShowDeviceData(event);
        lastData = Clock::now();
      } else if (event.kind == Event::Kind::kInput) {
        code = m_bRaw ? OnKeys(event.bytes) : OnLine(event.bytes);
        lastData = Clock::now();
      } else if (event.kind == Event::Kind::kInputEnd) {
        if (m_bRaw) break;  // the terminal hung up
        inputEnded = true;
        endBy = Clock::now() + milliseconds(m_context.options.TimeoutMs());
      } else if (event.kind == Event::Kind::kDeviceState) {
        OnDeviceState(event);
      }
    }
    if (inputEnded && (Clock::now() - lastData >= milliseconds(kQuietMs) ||
                       Clock::now() >= endBy))
      break;
  }
  reader.Stop();
  std::fflush(stdout);
  if (m_bOpen) ClosePort(m_context, m_port);
  if (code == kExitOk && StopRequested()) code = StopExitCode();
  return code;
}

}  // namespace

int RunTerm(Context& context, int32_t port) {
  std::FILE* capture = nullptr;
  const std::string& path = context.options.captureFile;
  if (!path.empty() && !(capture = std::fopen(path.c_str(), "ab"))) {
    Error("cannot open the capture file " + path);
    return kExitFailure;
  }
  int code = OpenPort(context, port);
  if (code == kExitOk) {
    RawInput raw;
    std::fprintf(stderr, "qernsmgr: connected to %s; %s\n",
                 PortName(context, port).c_str(),
                 raw.Active() ? "escape key C-a (C-a C-x quits, C-a C-h help)"
                              : "sending input line by line, Ctrl-C ends");
    code = Terminal(context, port, raw.Active(), capture).Run();
  }
  if (capture) std::fclose(capture);
  return code;
}

}  // namespace qerncli
