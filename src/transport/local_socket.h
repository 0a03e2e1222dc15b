// Client end of the local pipe to the comm-manager server.
// Windows: a message-mode named pipe "\\.\pipe\<name>".
// Linux: an AF_UNIX SOCK_SEQPACKET socket "<runtime dir>/<name>".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "protocol/read_data.h"
#include "runtime/jevent.h"

class CLocalSocketCore;
struct SLocalIo;

class CLocalSocket {
 public:
  CLocalSocket();
  ~CLocalSocket();  // ClosePipe
  CLocalSocket(const CLocalSocket&) = delete;
  CLocalSocket& operator=(const CLocalSocket&) = delete;

  // Opens the pipe by name (busy retry: three attempts, a 2000 ms wait after
  // each busy one) and checks that the server runs as this user, root /
  // LocalSystem / Administrators. pbAbort, when given and set, ends the busy
  // wait early (the call then fails).
  bool ConnectServer(const char* szPipeName,
                     const std::atomic<bool>* pbAbort = nullptr);

  // One message. Bytes written, or -1. A failed write marks the connection
  // lost for writing and wakes the reader, which then still reads what the
  // server had already sent (without waiting for more) before the pipe is
  // closed and the connection given up.
  int32_t SendData(const char* pData, int32_t lLength);

  // Blocks for one message. Null: nothing received, connection marked lost.
  // After a failed write: the messages already queued, one per call, without
  // blocking; then null, and the pipe is closed. A message longer than
  // LOCAL_SOCKET_READ_BUFFER_SIZE is skipped with a log line; the
  // connection stays and the next message is read.
  S_READ_DATA* GetData();

  // Closes the handle; the connection is marked lost; a blocked reader
  // returns null promptly.
  void ClosePipe();

  // Ends a read blocked in GetData (it returns null, the connection is marked
  // lost) without closing the pipe, so a farewell can still be written.
  void CancelRead();

  bool IsConnected() const { return m_bConnected.load(); }
  // Given up: not connected, and no read of already-queued messages left.
  bool IsLost() const { return !m_bConnected.load() && !m_bDraining.load(); }

  // Set whenever the connection may have become lost (spurious sets are
  // possible; test IsLost). Set before the first connection is made.
  void SetLostEvent(JEvent* pEvent) { m_pLostEvent = pEvent; }

  std::atomic<bool> m_bConnected{false};
  // A write failed on the connection: the reader reads what is queued.
  std::atomic<bool> m_bDraining{false};

 private:
  void NotifyLost() {
    JEvent* pEvent = m_pLostEvent.load();
    if (pEvent != nullptr) pEvent->Set();
  }

  // One message into pBuffer (LOCAL_SOCKET_READ_BUFFER_SIZE bytes): its
  // length, or -1 (nothing received, connection marked lost), or 0 for (a
  // piece of) a longer message, with pIo's lOversize and bOversizeGoesOn.
  int32_t ReceiveMessage(char* pBuffer, SLocalIo* pIo);
  void GiveUpAfterFailedWrite(uint64_t generation);

  // The platform's handle and the bookkeeping of its users.
  std::unique_ptr<CLocalSocketCore> m_pCore;
  std::atomic<JEvent*> m_pLostEvent{nullptr};
};

// Linux only meaningfully: "$QERNSMGR_RUNTIME_DIR" when set and not empty,
// else "/run/qernsmgr". (Windows returns "".)
const char* GetRuntimeDir();
