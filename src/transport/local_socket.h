// Client end of the local pipe to the comm-manager server.
// Windows: a message-mode named pipe "\\.\pipe\<name>".
// Linux: an AF_UNIX SOCK_SEQPACKET socket "<runtime dir>/<name>".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "protocol/read_data.h"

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

  // One message. Bytes written, or -1 (the pipe is then closed and a blocked
  // reader woken).
  int32_t SendData(const char* pData, int32_t lLength);

  // Blocks for one message. Null: nothing received, connection marked lost.
  S_READ_DATA* GetData();

  // Closes the handle; the connection is marked lost; a blocked reader
  // returns null promptly.
  void ClosePipe();

  // Ends a read blocked in GetData (it returns null, the connection is marked
  // lost) without closing the pipe, so a farewell can still be written.
  void CancelRead();

  bool IsConnected() const { return m_bConnected.load(); }

  std::atomic<bool> m_bConnected{false};

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

// Linux only meaningfully: "$QERNSMGR_RUNTIME_DIR" when set and not empty,
// else "/run/qernsmgr". (Windows returns "".)
const char* GetRuntimeDir();
