/*
 * Opens serial ports and moves bytes between a port and its owner through overlapped calls that
 * complete on an IocpLoop. Open configures the handle, attaches it to the loop and hands back a
 * ComPort; Start then sets off a cycle in which a read delivers bytes and is issued again, while
 * an empty read switches to a wait that leads back to a read. Writes run beside this cycle,
 * limited by a count of bytes in flight. Nothing here locks, so calls belong on the loop's thread,
 * and completion handlers check m_alive before they touch the port.
 */
#include "com_port_win32.h"

#include "wire.h"

namespace commmgr {
namespace {

// What a port hands to WriteFile before Write takes less than offered.
constexpr size_t kMaxWriteInFlight = 16 * 1024;
// Wake-ups in a row that find no byte before the port counts as gone.
constexpr int kEmptyWakeUpsForHangUp = 3;

// How Windows says another program has the port (a serial driver opens
// for one program at a time).
bool HeldError(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_BUSY;
}

}  // namespace

// FormatMessageA allocates the buffer itself, hence the LocalFree. Trailing line ends, blanks and
// periods go so that the text can stand inside a longer message: "Access is denied.\r\n" becomes
// "Access is denied".
std::string SystemErrorText(DWORD error) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out;
  if (n && text) out.assign(text, n);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' ||
                          out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // Reached when the system has no text for the code, so a caller still gets something to show,
  // such as "error 99999".
  if (out.empty()) out = "error " + std::to_string(error);
  return out;
}

// rfind with position 0 tests only the start of the name. A path that already has the prefix comes
// back unchanged, so applying this twice does no harm.
std::string ComDevicePath(const std::string& name) {
  if (name.rfind("\\\\.\\", 0) == 0) return name;
  return "\\\\.\\" + name;
}

bool ComPortPresent(const std::string& name) {
  // No access asked: this open never disturbs a program that has it.
  HANDLE handle = CreateFileA(ComDevicePath(name).c_str(), 0, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return true;
  }
  // An open refused because another program has the port proves that the port exists; other errors
  // count as absent.
  return HeldError(GetLastError());
}

std::unique_ptr<PortIo> ComPortOpener::Open(const std::string& path,
                                            const LineSettings& settings,
                                            PortOpenFailure* failure) {
  HANDLE handle =
      CreateFileA(ComDevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Windows opens a COM port for one program at a time and cannot say
    // which program has it.
    failure->error =
        HeldError(error) ? PortOpenError::kHeld : PortOpenError::kCannotOpen;
    failure->systemText = SystemErrorText(error);
    return nullptr;
  }
  // From here the port owns the handle, so both early returns below close it through the
  // destructor. Attach has to come before Start, because completions reach the loop only for an
  // attached handle.
  auto port = std::make_unique<ComPort>(m_loop, handle, path);
  if (!port->Configure(settings, failure)) return nullptr;
  std::string error;
  if (!m_loop.Attach(handle, &error)) {
    failure->error = PortOpenError::kCannotConfigure;
    failure->systemText = error;
    return nullptr;
  }
  return port;
}

ComPort::ComPort(IocpLoop& loop, HANDLE handle, std::string path)
    : m_loop(loop), m_handle(handle), m_path(std::move(path)) {}

// Callbacks are dropped first so that nothing is reported to the owner during the close. The ops
// are not deleted here: the system may still write to their OVERLAPPED and buffers until the
// cancelled calls complete, and the loop frees them at that point.
ComPort::~ComPort() {
  m_callbacks = Callbacks();
  if (m_readOp) m_readOp->Orphan();
  for (IocpOp* op : m_writeOps) op->Orphan();
  // Unsent output is dropped: the close never waits on the device.
  PurgeComm(m_handle,
            PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  CancelIoEx(m_handle, nullptr);
  CloseHandle(m_handle);
  m_alive.reset();
}

// Starts from the driver's current state and overrides the fields that matter for raw 8N1. On
// failure it fills `failure` and leaves the handle open for the destructor to close.
bool ComPort::Configure(const LineSettings& settings,
                        PortOpenFailure* failure) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(m_handle, &dcb)) {
    failure->error = PortOpenError::kCannotConfigure;
    failure->systemText = SystemErrorText(GetLastError());
    return false;
  }
  if (settings.baud <= 0) {
    failure->error = PortOpenError::kUnsupportedBaud;
    return false;
  }
  dcb.BaudRate = static_cast<DWORD>(settings.baud);
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.Parity = NOPARITY;
  dcb.ByteSize = 8;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  // With XON/XOFF off in both directions, the bytes 0x11 and 0x13 pass as data; fNull off likewise
  // keeps zero bytes.
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fErrorChar = FALSE;
  // If this were on, a line error would end reads and writes until ClearCommError is called.
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(m_handle, &dcb)) {
    // The other fields are fixed, common values, so an invalid parameter is put down to the baud
    // rate.
    const DWORD error = GetLastError();
    failure->error = error == ERROR_INVALID_PARAMETER
                         ? PortOpenError::kUnsupportedBaud
                         : PortOpenError::kCannotConfigure;
    failure->systemText = SystemErrorText(error);
    return false;
  }
  // A read returns at once with what the driver holds; a quiet port waits
  // in WaitCommEvent for the next byte instead of waking the loop.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  // Zero for both means no time limit: a write the device does not take stays in flight until it
  // is cancelled.
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(m_handle, &timeouts)) {
    failure->error = PortOpenError::kCannotConfigure;
    failure->systemText = SystemErrorText(GetLastError());
    return false;
  }
  if (!SetCommMask(m_handle, EV_RXCHAR | EV_ERR)) {
    failure->error = PortOpenError::kCannotConfigure;
    failure->systemText = SystemErrorText(GetLastError());
    return false;
  }
  return true;
}

void ComPort::Start(Callbacks callbacks) {
  m_callbacks = std::move(callbacks);
  m_started = true;
  m_reading = true;
  IssueRead();
}

// Turning reading off leaves the pending op alone, so one more block may still be delivered; the
// guard in IssueRead then ends the cycle. Turning it on while an op is pending starts no second
// one.
void ComPort::SetReading(bool on) {
  m_reading = on;
  if (on) IssueRead();
}

// Cancels the read side only. Write and OutputPending do not look at m_stopped, so output already
// handed over can still drain.
void ComPort::Stop() {
  m_stopped = true;
  m_reading = false;
  m_callbacks = Callbacks();
  if (m_readOp) {
    m_readOp->Orphan();
    CancelIoEx(m_handle, &m_readOp->overlapped);
    m_readOp = nullptr;
  }
}

// The error callback is moved out before the others are cleared, so it runs at most once. It is
// called last because it may destroy this port; no member may be touched after it.
void ComPort::Fail(const std::string& why) {
  auto error = std::move(m_callbacks.error);
  m_callbacks = Callbacks();
  m_stopped = true;
  if (error) error(why);
}

void ComPort::IssueRead() {
  if (!m_started || !m_reading || m_stopped || m_readOp) return;
  IocpOp* op = m_loop.NewOp(nullptr);
  op->buffer.resize(static_cast<size_t>(kMaxPayload));
  std::weak_ptr<bool> alive = m_alive;
  // The handler holds a weak copy of m_alive, since the completion can arrive after the port is
  // destroyed.
  op->done = [this, alive, op](DWORD bytes, DWORD error) {
    if (alive.expired()) return;
    OnRead(op, bytes, error);
  };
  m_readOp = op;
  // Returns at once with what the driver holds (maybe nothing).
  if (!ReadFile(m_handle, op->buffer.data(),
                static_cast<DWORD>(op->buffer.size()), nullptr,
                &op->overlapped)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      m_readOp = nullptr;
      m_loop.Abandon(op);
      // Fail is deferred because IssueRead can run inside Start or SetReading, whose caller may
      // not expect its port to be destroyed by the error callback before the call returns.
      m_loop.Defer([this, alive, error] {
        if (!alive.expired()) Fail(SystemErrorText(error));
      });
    }
  }
}

// Shares m_readOp with IssueRead, so a read and a wait are never pending together. The event mask
// is written when the wait completes, so its DWORD lives in the op's buffer and not on the stack.
// Its value is not examined: whatever ended the wait, a read follows.
void ComPort::IssueWait() {
  if (!m_started || !m_reading || m_stopped || m_readOp) return;
  IocpOp* op = m_loop.NewOp(nullptr);
  op->buffer.resize(sizeof(DWORD));
  std::weak_ptr<bool> alive = m_alive;
  op->done = [this, alive, op](DWORD, DWORD error) {
    if (alive.expired()) return;
    m_readOp = nullptr;
    if (error != 0) {
      Fail(SystemErrorText(error));
      return;
    }
    IssueRead();
  };
  m_readOp = op;
  if (!WaitCommEvent(m_handle, reinterpret_cast<DWORD*>(op->buffer.data()),
                     &op->overlapped)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      m_readOp = nullptr;
      m_loop.Abandon(op);
      m_loop.Defer([this, alive, error] {
        if (!alive.expired()) Fail(SystemErrorText(error));
      });
    }
  }
}

void ComPort::OnRead(IocpOp* op, DWORD bytes, DWORD error) {
  m_readOp = nullptr;
  if (error != 0) {
    Fail(SystemErrorText(error));
    return;
  }
  if (bytes == 0) {
    // Woken for bytes that are not there, again and again: the device
    // has gone (a pty whose other end closed does this).
    if (++m_emptyWakeUps >= kEmptyWakeUpsForHangUp) {
      Fail("hang-up");
      return;
    }
    IssueWait();
    return;
  }
  m_emptyWakeUps = 0;
  // The data callback may destroy the port, so a local weak copy is tested before another member
  // is used. The buffer stays valid meanwhile because the loop still owns the op.
  std::weak_ptr<bool> alive = m_alive;
  if (m_callbacks.data) m_callbacks.data(op->buffer.data(), bytes);
  if (!alive.expired()) IssueRead();
}

// Returns the number of bytes taken, 0 when the limit is reached, or -1 when WriteFile fails at
// once. With 12000 bytes in flight and 6000 offered, 16384 - 12000 = 4384 are taken and m_blocked
// is set. The next successful completion then calls `writable`, and the caller offers the rest
// again.
int64_t ComPort::Write(const char* data, size_t length, std::string* error) {
  if (m_inFlight >= kMaxWriteInFlight) {
    m_blocked = true;
    return 0;
  }
  const size_t take = std::min(length, kMaxWriteInFlight - m_inFlight);
  IocpOp* op = m_loop.NewOp(nullptr);
  // The data is copied because the system reads it after this call has returned.
  op->buffer.assign(data, data + take);
  std::weak_ptr<bool> alive = m_alive;
  op->done = [this, alive, op](DWORD, DWORD result) {
    if (alive.expired()) return;
    for (auto it = m_writeOps.begin(); it != m_writeOps.end(); ++it)
      if (*it == op) {
        m_writeOps.erase(it);
        break;
      }
    m_inFlight -= op->buffer.size();
    if (result != 0) {
      Fail(SystemErrorText(result));
      return;
    }
    if (m_blocked) {
      m_blocked = false;
      if (m_callbacks.writable) m_callbacks.writable();
    }
  };
  // Immediate success also queues a completion, so it shares the path of ERROR_IO_PENDING. On
  // other errors no completion comes, and the op is abandoned before it is counted.
  if (!WriteFile(m_handle, op->buffer.data(), static_cast<DWORD>(take), nullptr,
                 &op->overlapped)) {
    const DWORD result = GetLastError();
    if (result != ERROR_IO_PENDING) {
      m_loop.Abandon(op);
      if (error) *error = SystemErrorText(result);
      return -1;
    }
  }
  m_writeOps.push_back(op);
  m_inFlight += take;
  if (take < length) m_blocked = true;
  return static_cast<int64_t>(take);
}

size_t ComPort::OutputPending() {
  size_t pending = m_inFlight;
  COMSTAT status{};
  DWORD errors = 0;
  // If the driver cannot be asked, the answer is the count of bytes in flight alone.
  if (ClearCommError(m_handle, &errors, &status)) pending += status.cbOutQue;
  return pending;
}

}  // namespace commmgr
