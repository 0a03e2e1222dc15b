// The scripted peer on Windows: instances of the named pipe
// "\\.\pipe\<name>", each created with a ConnectNamedPipe pending; a few are
// kept waiting so that clients can open the pipe while the test is busy.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "scripted_peer.h"

namespace qern_test {

namespace {

// Upper limit for one Send, so that a client that never reads makes it return false instead of
// hanging the test.
constexpr DWORD kSendTimeoutMs = 10000;

// Waits for an overlapped operation started on h; cancels it on time-out and
// waits until the system is done with `ov`. Returns GetOverlappedResult's
// verdict; *pCount gets the bytes moved.
bool FinishOverlapped(HANDLE h, OVERLAPPED* pOv, DWORD timeoutMs,
                      DWORD* pCount) {
  if (WaitForSingleObject(pOv->hEvent, timeoutMs) != WAIT_OBJECT_0) {
    CancelIoEx(h, pOv);
  }
  // Cancelling is only a request. The wait (TRUE) is needed because the system may still write to
  // the OVERLAPPED and the data buffer, which the callers free on return. An operation that
  // finished just before the cancel still counts as a success.
  return GetOverlappedResult(h, pOv, pCount, TRUE) != FALSE;
}

}  // namespace

// Reads and writes share hEvent, so only one operation may be under way at a time; ReadPart and
// Send each finish theirs before returning.
struct PeerClient::Impl {
  HANDLE hPipe = INVALID_HANDLE_VALUE;
  HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool bClosed = false;
  std::deque<std::string> pending;

  // Closes the event only. The pipe handle is closed by Drop, which PeerClient's destructor runs
  // before this object goes away.
  ~Impl() { CloseHandle(hEvent); }

  // Reads one part of a message; appends it. Returns 1 when the message is
  // complete, 0 when more of it follows, -1 on time-out or a closed pipe.
  int ReadPart(DWORD timeoutMs, std::string* out) {
    // A longer message arrives in several parts: 100000 bytes give 65536 with ERROR_MORE_DATA
    // (result 0), then 34464 (result 1).
    std::vector<char> buffer(65536);
    OVERLAPPED ov = {};
    ov.hEvent = hEvent;
    DWORD count = 0;
    bool ok = ReadFile(hPipe, buffer.data(), static_cast<DWORD>(buffer.size()),
                       nullptr, &ov) != FALSE;
    DWORD err = ok ? 0 : GetLastError();
    // ERROR_MORE_DATA means that the read filled the buffer, not that it failed. The byte count
    // comes from FinishOverlapped in all three cases, since ReadFile was given no place for it.
    if (ok || err == ERROR_IO_PENDING || err == ERROR_MORE_DATA) {
      ok = FinishOverlapped(hPipe, &ov, timeoutMs, &count);
      err = ok ? 0 : GetLastError();
    }
    if (ok || err == ERROR_MORE_DATA) out->append(buffer.data(), count);
    if (ok) return 1;
    if (err == ERROR_MORE_DATA) return 0;
    // An aborted read is the result of the cancel after a time-out, so the connection stays
    // usable. Other errors, such as a broken pipe, mark it closed.
    if (err != ERROR_OPERATION_ABORTED) bClosed = true;
    return -1;
  }

  bool ReadOne(DWORD timeoutMs, std::string* out) {
    if (hPipe == INVALID_HANDLE_VALUE || bClosed) return false;
    out->clear();
    // The time-out starts anew for each part. On a byte-type pipe no read reports ERROR_MORE_DATA,
    // so whatever one read returns counts as a message.
    for (;;) {
      int part = ReadPart(timeoutMs, out);
      if (part < 0) return false;
      if (part > 0) return true;
    }
  }
};

PeerClient::PeerClient(std::unique_ptr<Impl> pImpl)
    : m_pImpl(std::move(pImpl)) {}

PeerClient::~PeerClient() { Drop(); }

std::optional<std::string> PeerClient::Receive(int timeoutMs) {
  // Messages that WaitClosed set aside come first, which keeps the order of arrival and leaves
  // them readable after the close.
  if (!m_pImpl->pending.empty()) {
    std::string message = std::move(m_pImpl->pending.front());
    m_pImpl->pending.pop_front();
    return message;
  }
  std::string message;
  if (!m_pImpl->ReadOne(static_cast<DWORD>(timeoutMs), &message)) {
    return std::nullopt;
  }
  return message;
}

bool PeerClient::Send(const std::string& bytes) {
  if (m_pImpl->hPipe == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED ov = {};
  ov.hEvent = m_pImpl->hEvent;
  DWORD count = 0;
  bool ok = WriteFile(m_pImpl->hPipe, bytes.data(),
                      static_cast<DWORD>(bytes.size()), nullptr, &ov) != FALSE;
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    ok = FinishOverlapped(m_pImpl->hPipe, &ov, kSendTimeoutMs, &count);
  }
  // A write that was cancelled or moved fewer bytes than asked counts as a failure.
  return ok && count == bytes.size();
}

bool PeerClient::WaitClosed(int timeoutMs) {
  DWORD start = GetTickCount();
  while (!m_pImpl->bClosed && m_pImpl->hPipe != INVALID_HANDLE_VALUE) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x00000010
    // gives 32 ms.
    DWORD used = GetTickCount() - start;
    if (used >= static_cast<DWORD>(timeoutMs)) return false;
    std::string message;
    // A closed pipe is noticed only by a failing read, so messages ahead of it are read and kept
    // for Receive. A time-out leaves bClosed unset, and the next round returns false.
    if (m_pImpl->ReadOne(static_cast<DWORD>(timeoutMs) - used, &message)) {
      m_pImpl->pending.push_back(std::move(message));
    }
  }
  return true;
}

bool PeerClient::ShutdownRead() { return false; }

void PeerClient::Drop() {
  // Safe to repeat, as the destructor does after an explicit Drop. With bClosed set, later reads
  // fail and WaitClosed returns true at once.
  if (m_pImpl->hPipe != INVALID_HANDLE_VALUE) CloseHandle(m_pImpl->hPipe);
  m_pImpl->hPipe = INVALID_HANDLE_VALUE;
  m_pImpl->bClosed = true;
}

// One pipe instance with its ConnectNamedPipe pending.
struct PipeInstance {
  HANDLE hPipe = INVALID_HANDLE_VALUE;
  HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The system keeps this address while a connect is pending, so an instance must not move:
  // copying is disabled and the waiting list holds pointers.
  OVERLAPPED ov = {};
  bool bConnectPending = false;

  PipeInstance() = default;
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  ~PipeInstance() {
    Close();
    CloseHandle(hEvent);
  }

  bool Create(const std::string& path, const PeerOptions& options,
              SECURITY_ATTRIBUTES* pSa) {
    DWORD type = options.bByteType
                     ? (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE)
                     : (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    // With a limit of one, the dummy client can occupy the whole pipe; a second instance cannot be
    // created.
    DWORD instances = options.bAllBusy ? 1 : PIPE_UNLIMITED_INSTANCES;
    hPipe = CreateNamedPipeA(
        path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        type | PIPE_WAIT, instances, static_cast<DWORD>(options.lBufferSize),
        static_cast<DWORD>(options.lBufferSize), 0, pSa);
    if (hPipe == INVALID_HANDLE_VALUE) return false;
    ov = {};
    ov.hEvent = hEvent;
    // The event is manual-reset, so it must be cleared before the connect; a signal left over
    // would look like a client.
    ResetEvent(hEvent);
    bConnectPending = false;
    if (!ConnectNamedPipe(hPipe, &ov) && GetLastError() == ERROR_IO_PENDING) {
      bConnectPending = true;
    } else {
      // A client can open the pipe between its creation and ConnectNamedPipe. No operation is then
      // pending to signal the event, so it is set by hand, and Accept can wait for both cases
      // alike.
      SetEvent(hEvent);  // connected already (ERROR_PIPE_CONNECTED)
    }
    return true;
  }

  // Called once hEvent is signalled: whether a client is connected.
  bool Connected() {
    if (!bConnectPending) return true;
    bConnectPending = false;
    DWORD count = 0;
    bool ok = GetOverlappedResult(hPipe, &ov, &count, FALSE) != FALSE;
    // ERROR_NO_DATA means that a client connected and has already closed its end. It still counts,
    // so the test receives it as a client and can observe the close.
    return ok || GetLastError() == ERROR_NO_DATA;
  }

  void Close() {
    if (hPipe == INVALID_HANDLE_VALUE) return;
    // A pending connect still refers to ov, so it is cancelled and waited for before the handle is
    // closed and the memory released.
    if (bConnectPending) {
      DWORD count = 0;
      CancelIoEx(hPipe, &ov);
      GetOverlappedResult(hPipe, &ov, &count, TRUE);
      bConnectPending = false;
    }
    CloseHandle(hPipe);
    hPipe = INVALID_HANDLE_VALUE;
  }
};

// Instances kept waiting, so that this many clients can open the pipe
// before the test accepts them (like a listen backlog).
constexpr size_t kWaitingInstances = 4;

struct ScriptedPeer::Impl {
  std::string path;
  std::vector<std::unique_ptr<PipeInstance>> waiting;
  HANDLE hDummyClient = INVALID_HANDLE_VALUE;  // holds the one busy instance
  // These members form a chain of pointers: sa points into sd, and sd into ownerSid. They must
  // stay unchanged as long as the peer lives, because Accept creates further instances through
  // pSa.
  std::vector<BYTE> sd;
  std::vector<BYTE> ownerSid;
  SECURITY_ATTRIBUTES sa = {};
  SECURITY_ATTRIBUTES* pSa = nullptr;

  // Security attributes carrying the requested owner (and a null DACL, so
  // that the test's client may open the pipe).
  void SetOwner(const std::string& owner) {
    if (owner.empty()) return;
    PSID pSid = nullptr;
    if (!ConvertStringSidToSidA(owner.c_str(), &pSid)) {
      throw std::runtime_error("bad SID " + owner);
    }
    // The SID is copied so that the system's buffer can be freed here; the descriptor stores only
    // a pointer to the owner.
    ownerSid.assign(static_cast<BYTE*>(pSid),
                    static_cast<BYTE*>(pSid) + GetLengthSid(pSid));
    LocalFree(pSid);
    sd.assign(SECURITY_DESCRIPTOR_MIN_LENGTH, 0);
    InitializeSecurityDescriptor(sd.data(), SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(sd.data(), ownerSid.data(), FALSE);
    SetSecurityDescriptorDacl(sd.data(), TRUE, nullptr, FALSE);
    sa = {sizeof(SECURITY_ATTRIBUTES), sd.data(), FALSE};
    pSa = &sa;
  }

  bool AddInstance(const PeerOptions& options) {
    auto instance = std::make_unique<PipeInstance>();
    if (!instance->Create(path, options, pSa)) return false;
    waiting.push_back(std::move(instance));
    return true;
  }
};

ScriptedPeer::ScriptedPeer(const std::string& name, PeerOptions options)
    : m_strName(name), m_options(options), m_pImpl(new Impl) {
  m_pImpl->path = "\\\\.\\pipe\\" + name;
  // Must come before Listen, whose instances are created with the attributes set here. An empty
  // owner leaves pSa null, which gives the default security.
  m_pImpl->SetOwner(options.strOwnerSid);
  if (!Listen()) throw std::runtime_error("cannot create " + m_pImpl->path);
}

ScriptedPeer::~ScriptedPeer() { StopListening(); }

bool ScriptedPeer::Listen() {
  if (!m_pImpl->waiting.empty()) return true;
  size_t count = m_options.bAllBusy ? 1 : kWaitingInstances;
  for (size_t i = 0; i < count; ++i) {
    if (!m_pImpl->AddInstance(m_options)) return false;
  }
  if (m_options.bAllBusy) {
    // The dummy takes the only instance, so the pipe name exists but further opens find it busy.
    m_pImpl->hDummyClient =
        CreateFileA(m_pImpl->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return true;
}

void ScriptedPeer::StopListening() {
  if (m_pImpl->hDummyClient != INVALID_HANDLE_VALUE) {
    CloseHandle(m_pImpl->hDummyClient);
    m_pImpl->hDummyClient = INVALID_HANDLE_VALUE;
  }
  // Destroying the instances cancels their pending connects. Accepted clients own their handles
  // and are not touched.
  m_pImpl->waiting.clear();
}

bool ScriptedPeer::IsListening() const { return !m_pImpl->waiting.empty(); }

std::unique_ptr<PeerClient> ScriptedPeer::Accept(int timeoutMs) {
  // In busy mode the sole instance belongs to the dummy, so there is no client to hand out.
  if (m_pImpl->waiting.empty() || m_options.bAllBusy) return nullptr;
  std::vector<HANDLE> events;
  for (auto& instance : m_pImpl->waiting) events.push_back(instance->hEvent);
  DWORD which =
      WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(),
                             FALSE, static_cast<DWORD>(timeoutMs));
  // WAIT_TIMEOUT and WAIT_FAILED both lie above the valid indexes, so this one comparison covers
  // them. If several clients are waiting, the lowest index is taken.
  if (which >= WAIT_OBJECT_0 + events.size()) return nullptr;
  auto it = m_pImpl->waiting.begin() + (which - WAIT_OBJECT_0);
  std::unique_ptr<PipeInstance> instance = std::move(*it);
  // Erased before the replacement is added, since a push_back could invalidate the iterator. The
  // list thus stays at its usual size, and the new instance goes to the end.
  m_pImpl->waiting.erase(it);
  m_pImpl->AddInstance(m_options);  // the next client finds one waiting
  if (!instance->Connected()) return nullptr;
  std::unique_ptr<PeerClient::Impl> pImpl(new PeerClient::Impl);
  pImpl->hPipe = instance->hPipe;
  // The handle now belongs to the client; without this, the instance's destructor would close it
  // on return.
  instance->hPipe = INVALID_HANDLE_VALUE;
  ++m_lConnections;
  return std::unique_ptr<PeerClient>(new PeerClient(std::move(pImpl)));
}

}  // namespace qern_test
