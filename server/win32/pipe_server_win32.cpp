/*
 * Accepts clients on a named pipe and moves their messages to and from the owner's callbacks, all
 * by overlapped calls on one loop. The listener keeps an instance waiting; when a client connects,
 * it makes the next instance and then hands the connected one over as a link. A link reads nothing
 * until Start, keeps one read pending at a time and bounds the bytes being written. Completions
 * and deferred calls hold a weak pointer to their object's m_alive and do nothing once it has
 * expired, so an owner may close or destroy a link from inside a callback.
 */
#include "pipe_server_win32.h"

#include <sddl.h>

#include "protocol/data_node.h"

namespace commmgr {
namespace {

// The pipe's own buffers; a client that does not read is held back by
// the bound on bytes in flight, not by these.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// What a link hands to WriteFile before it says "blocked".
constexpr size_t kMaxInFlight = 64 * 1024;
// After a failed CreateNamedPipe (out of resources): the next try.
constexpr int64_t kRetryInstanceMs = 1000;

// The system's text without its line end and full stop, "Access is denied" for example; a code
// without a text gives "error N".
std::string ErrorText(DWORD error) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out;
  if (n && text) {
    out.assign(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' ||
                            out.back() == ' ' || out.back() == '.'))
      out.pop_back();
  }
  if (text) LocalFree(text);
  if (out.empty()) out = "error " + std::to_string(error);
  return out;
}

// Empty on failure, and PipeSddl then leaves out the owner and the account's own entry. A SID
// takes 68 bytes at most, so 256 hold it and the TOKEN_USER before it.
std::string OwnSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<char> info(256);
  DWORD size = 0;
  std::string out;
  if (GetTokenInformation(token, TokenUser, info.data(),
                          static_cast<DWORD>(info.size()), &size)) {
    char* text = nullptr;
    if (ConvertSidToStringSidA(
            reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// A name ("Users", "DOMAIN\\someone") or a string SID ("S-1-5-...").
bool ResolveSid(const std::string& name, std::string* sid, std::string* error) {
  // A string SID is passed on unchecked; a malformed one makes Open fail later, when the whole
  // descriptor is converted.
  if (name.rfind("S-1-", 0) == 0) {
    *sid = name;
    return true;
  }
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof buffer;
  char domain[256];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, name.c_str(), buffer, &sidSize, domain,
                          &domainSize, &use)) {
    *error = "unknown account or group \"" + name +
             "\": " + ErrorText(GetLastError());
    return false;
  }
  char* text = nullptr;
  if (!ConvertSidToStringSidA(buffer, &text)) {
    *error = "cannot show the SID of \"" + name + "\"";
    return false;
  }
  *sid = text;
  LocalFree(text);
  return true;
}

}  // namespace

std::string PipeSddl(const std::vector<std::string>& sids) {
  // Protected DACL: nothing is inherited. GA for SYSTEM, Administrators
  // and the server's own account; read and write for the allowed ones.
  // The owner is the server's own account, named outright: clients check
  // it, and a token's default owner may be a group (an administrator's
  // token, Wine's token).
  const std::string own = OwnSid();
  std::string sddl = own.empty() ? "" : "O:" + own;
  sddl += "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  if (!own.empty()) sddl += "(A;;GA;;;" + own + ")";
  // The interactive users are only the default: naming a single account or group shuts them out
  // unless they are covered by it.
  if (sids.empty()) sddl += "(A;;GRGW;;;IU)";
  for (const std::string& sid : sids) sddl += "(A;;GRGW;;;" + sid + ")";
  return sddl;
}

// If the process is gone or may not be opened, the name stays empty and the result is just "pid
// 4242".
std::string DescribeProcess(uint32_t pid) {
  std::string name;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process) {
    char path[MAX_PATH];
    DWORD size = sizeof path;
    if (QueryFullProcessImageNameA(process, 0, path, &size)) {
      name.assign(path, size);
      const size_t slash = name.find_last_of("\\/");
      if (slash != std::string::npos) name.erase(0, slash + 1);
    }
    CloseHandle(process);
  }
  // Keeps the log entry on one line of plain ASCII. Where char is signed, bytes from 0x80 up are
  // negative and are caught by the first test.
  for (char& c : name)
    if (c < 0x20 || c > 0x7e) c = '?';
  std::string out = "pid " + std::to_string(pid);
  if (!name.empty()) out += " (" + name + ")";
  return out;
}

// ---- PipeLink ----------------------------------------------------------

PipeLink::PipeLink(IocpLoop& loop, HANDLE pipe) : m_loop(loop), m_pipe(pipe) {}

PipeLink::~PipeLink() { Close(); }

// Does nothing the second time, so the destructor and Fail can both call it. The callbacks are
// dropped first, so an owner that closes the link itself is not told "closed".
void PipeLink::Close() {
  if (m_pipe == INVALID_HANDLE_VALUE) return;
  m_callbacks = Callbacks();
  // Pending ops complete (cancelled) after the handle goes; the loop then
  // frees them without calling back.
  if (m_readOp) m_readOp->Orphan();
  m_readOp = nullptr;
  for (IocpOp* op : m_writeOps) op->Orphan();
  m_writeOps.clear();
  CancelIoEx(m_pipe, nullptr);
  // Cuts the client off at once; data it has not read yet is lost.
  DisconnectNamedPipe(m_pipe);
  CloseHandle(m_pipe);
  m_pipe = INVALID_HANDLE_VALUE;
  // Expires the weak pointers held by deferred calls, which Orphan does not reach.
  m_alive.reset();
}

void PipeLink::Start(Callbacks callbacks) {
  m_callbacks = std::move(callbacks);
  m_started = true;
  m_reading = true;
  IssueRead();
}

// Switching off does not cancel a pending read, so one more message may still be delivered.
// Switching on while that read is pending starts no second one.
void PipeLink::SetReading(bool on) {
  m_reading = on;
  if (on) IssueRead();
}

// Peeks without taking data, so a pending message stays for the next read. Errors other than these
// three do not count as closed.
bool PipeLink::PeerClosed() {
  if (m_pipe == INVALID_HANDLE_VALUE) return true;
  DWORD available = 0;
  if (PeekNamedPipe(m_pipe, nullptr, 0, nullptr, &available, nullptr))
    return false;
  const DWORD error = GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_NO_DATA;
}

// The callback is moved out first because Close clears them all, and it is called last because the
// owner may destroy the link in it. Callers must return without touching a member.
void PipeLink::Fail(const std::string& reason) {
  auto closed = std::move(m_callbacks.closed);
  Close();
  if (closed) closed(reason);
}

void PipeLink::IssueRead() {
  if (!m_started || !m_reading || m_readOp || m_pipe == INVALID_HANDLE_VALUE)
    return;
  IocpOp* op = m_loop.NewOp(nullptr);
  // The extra byte lets a message one byte over the frame size arrive whole, with a length that
  // shows it is too long.
  op->buffer.resize(FRAME_BUFFER_SIZE + 1);
  std::weak_ptr<bool> alive = m_alive;
  // Set after NewOp because the completion needs the op's own address to reach the buffer.
  op->done = [this, alive, op](DWORD bytes, DWORD error) {
    if (alive.expired()) return;
    OnRead(op, bytes, error);
  };
  m_readOp = op;
  if (!ReadFile(m_pipe, op->buffer.data(),
                static_cast<DWORD>(op->buffer.size()), nullptr,
                &op->overlapped)) {
    const DWORD error = GetLastError();
    // ERROR_MORE_DATA is handled like a pending read: its completion still comes, and OnRead
    // collects the rest.
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
      m_readOp = nullptr;
      m_loop.Abandon(op);
      // Reported from the loop, never from inside Start or SetReading.
      std::weak_ptr<bool> still = m_alive;
      m_loop.Defer([this, still, error] {
        if (still.expired()) return;
        Fail(error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED
                 ? "closed by the client"
                 : "receive failed: " + ErrorText(error));
      });
    }
  }
}

void PipeLink::OnRead(IocpOp* op, DWORD bytes, DWORD error) {
  // Cleared first, so IssueRead can start the next read and a Close from here does not orphan the
  // op whose completion is running.
  m_readOp = nullptr;
  if (error == ERROR_MORE_DATA) {
    // Longer than any frame: keep the head, read on to the message's end
    // and report its real length.
    if (m_partial == 0)
      m_head.assign(op->buffer.begin(), op->buffer.begin() + bytes);
    m_partial += bytes;
    IssueRead();
    return;
  }
  if (error != 0) {
    Fail(error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
                 error == ERROR_OPERATION_ABORTED
             ? "closed by the client"
             : "receive failed: " + ErrorText(error));
    return;
  }
  if (bytes == 0 && m_partial == 0) {
    // A message of 0 bytes cannot be a frame; it is taken as a close, as
    // on the unix socket.
    Fail("closed by the client");
    return;
  }
  std::weak_ptr<bool> alive = m_alive;
  if (m_partial) {
    // With a 1000-byte buffer, a 2500-byte message comes as 1000, 1000 and 500: m_partial reaches
    // 2000 and length is 2500. Only the first 1000 bytes are in head, so the receiver must check
    // the length before it reads that far.
    const size_t length = m_partial + bytes;
    m_partial = 0;
    std::vector<char> head;
    head.swap(m_head);
    if (m_callbacks.message) m_callbacks.message(head.data(), length);
  } else if (m_callbacks.message) {
    m_callbacks.message(op->buffer.data(), bytes);
  }
  // The callback may have closed or destroyed the link; `alive` is a local and can be tested even
  // then.
  if (!alive.expired()) IssueRead();
}

// kSent means that the system has taken the write, not that the client has read it. After kBlocked
// nothing was kept: the caller sends the message again once `writable` is called.
ClientLink::SendStatus PipeLink::Send(const char* message, size_t length,
                                      std::string* error) {
  if (m_pipe == INVALID_HANDLE_VALUE) {
    if (error) *error = "closed";
    return SendStatus::kFailed;
  }
  // Tested before the new length is added, so a message is never split: with 65,535 bytes in
  // flight one more is still taken whole.
  if (m_inFlight >= kMaxInFlight) {
    m_blocked = true;
    return SendStatus::kBlocked;
  }
  IocpOp* op = m_loop.NewOp(nullptr);
  op->buffer.assign(message, message + length);
  std::weak_ptr<bool> alive = m_alive;
  op->done = [this, alive, op](DWORD, DWORD result) {
    if (alive.expired()) return;
    // Taken off the list before Fail can run, because Close orphans each listed op and would clear
    // the function now running.
    for (auto it = m_writeOps.begin(); it != m_writeOps.end(); ++it)
      if (*it == op) {
        m_writeOps.erase(it);
        break;
      }
    m_inFlight -= op->buffer.size();
    if (result != 0) {
      Fail("send failed: " + ErrorText(result));
      return;
    }
    // Tells the owner once per blocked spell, as soon as the count is under the bound. It comes
    // last because the callback may close the link.
    if (m_blocked && m_inFlight < kMaxInFlight) {
      m_blocked = false;
      if (m_callbacks.writable) m_callbacks.writable();
    }
  };
  if (!WriteFile(m_pipe, op->buffer.data(), static_cast<DWORD>(length), nullptr,
                 &op->overlapped)) {
    const DWORD result = GetLastError();
    // The link stays open here; the caller learns of the failure from the return value, not
    // through `closed`.
    if (result != ERROR_IO_PENDING) {
      m_loop.Abandon(op);
      if (error) *error = ErrorText(result);
      return SendStatus::kFailed;
    }
  }
  // Listed only after WriteFile, which is in time because completions run on the loop's thread.
  // Send must therefore be called on that thread.
  m_writeOps.push_back(op);
  m_inFlight += length;
  return SendStatus::kSent;
}

// ---- PipeListener ------------------------------------------------------

PipeListener::~PipeListener() { Close(); }

// Resolves each name before a pipe exists, so one unknown account fails the whole call.
bool PipeListener::Open(const std::string& pipeName,
                        const std::vector<std::string>& allowed,
                        std::function<void(PipeClient)> onClient,
                        std::string* error) {
  m_path = "\\\\.\\pipe\\" + pipeName;
  m_onClient = std::move(onClient);
  std::vector<std::string> sids;
  for (const std::string& name : allowed) {
    std::string sid;
    if (!ResolveSid(name, &sid, error)) return false;
    sids.push_back(sid);
  }
  m_sddl = PipeSddl(sids);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          m_sddl.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr)) {
    *error =
        "bad security descriptor " + m_sddl + ": " + ErrorText(GetLastError());
    return false;
  }
  m_attributes.nLength = sizeof m_attributes;
  // Only a pointer is stored: the descriptor must live until Close, since later instances are made
  // with it too.
  m_attributes.lpSecurityDescriptor = m_descriptor;
  m_attributes.bInheritHandle = FALSE;
  return NewInstance(error);
}

// Ends the waiting instance only; links already handed over keep their own handles.
void PipeListener::Close() {
  m_retry.Reset();
  if (m_connectOp) m_connectOp->Orphan();
  m_connectOp = nullptr;
  if (m_waiting != INVALID_HANDLE_VALUE) {
    CancelIoEx(m_waiting, nullptr);
    CloseHandle(m_waiting);
    m_waiting = INVALID_HANDLE_VALUE;
  }
  if (m_descriptor) LocalFree(m_descriptor);
  m_descriptor = nullptr;
  // The new token expires the old one's weak pointers, so a deferred OnConnected does not use the
  // closed handle.
  m_alive = std::make_shared<bool>(true);
}

bool PipeListener::NewInstance(std::string* error) {
  // The first instance must be the first of its name: a pipe of that name
  // made by someone else means another server (or an impostor).
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (m_first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe = CreateNamedPipeA(m_path.c_str(), openMode,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE |
                                     PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                                 kPipeBufferBytes, 0, &m_attributes);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (error)
      *error =
          (m_first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)
               ? "cannot create " + m_path +
                     ": the name is taken (another server running?): "
               : "cannot create " + m_path + ": ") +
          ErrorText(code);
    return false;
  }
  // Later instances must go without the flag, as creating them would fail while the name exists.
  m_first = false;
  if (!m_loop.Attach(pipe, error)) {
    CloseHandle(pipe);
    return false;
  }
  m_waiting = pipe;
  IocpOp* op = m_loop.NewOp(nullptr);
  std::weak_ptr<bool> alive = m_alive;
  op->done = [this, alive, pipe](DWORD, DWORD result) {
    if (alive.expired()) return;
    m_connectOp = nullptr;
    OnConnected(pipe, result);
  };
  m_connectOp = op;
  // An overlapped connect normally returns FALSE with ERROR_IO_PENDING, and the op then waits for
  // a client.
  if (ConnectNamedPipe(pipe, &op->overlapped)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_IO_PENDING) return true;
  // Connected between the create and the connect (or failed): no
  // completion comes; handled after the current event.
  m_connectOp = nullptr;
  m_loop.Abandon(op);
  // Deferring also keeps the stack flat: OnConnected calls NewInstance, which would otherwise call
  // it again for each client that is already there.
  m_loop.Defer([this, alive, pipe, code] {
    if (alive.expired()) return;
    OnConnected(pipe, code == ERROR_PIPE_CONNECTED ? 0 : code);
  });
  return true;
}

// Tries again each second until an instance is made or Close resets the timer.
void PipeListener::RetryInstanceLater() {
  // The clients already in are served meanwhile.
  m_retry = m_loop.StartTimer(kRetryInstanceMs, [this] {
    std::string error;
    if (!NewInstance(&error)) {
      if (m_onError) m_onError(error);
      RetryInstanceLater();
    }
  });
}

void PipeListener::OnConnected(HANDLE pipe, DWORD result) {
  // The handle leaves m_waiting before NewInstance stores the next one there; from here this
  // method, and then the link, must close it.
  m_waiting = INVALID_HANDLE_VALUE;
  // The next instance first: the next client must find one waiting.
  std::string error;
  if (!NewInstance(&error)) {
    if (m_onError) m_onError(error);
    RetryInstanceLater();
  }
  if (result != 0 && result != ERROR_PIPE_CONNECTED) {
    CloseHandle(pipe);
    return;
  }
  PipeClient client;
  // Stays 0 if the query fails, and the client is still accepted.
  ULONG pid = 0;
  GetNamedPipeClientProcessId(pipe, &pid);
  client.pid = pid;
  client.identity.who = DescribeProcess(pid);
  client.identity.source = "pid " + std::to_string(pid);
  client.link = std::make_unique<PipeLink>(m_loop, pipe);
  if (m_onClient) m_onClient(std::move(client));
}

}  // namespace commmgr
