// The scripted peer: a test-side stand-in for the comm-manager server. It
// serves the pipe (Windows: a named pipe "\\.\pipe\<name>"; Linux: a
// SOCK_SEQPACKET socket "<runtime dir>/<name>") and lets a test play the
// server's part of a conversation step by step on its own thread:
//
//   qern_test::RuntimeDir runtime;             // private runtime dir (Linux)
//   std::string name = qern_test::UniquePipeName("open");
//   qern_test::ScriptedPeer peer(name);        // listening from here on
//   ... the library connects ...
//   auto client = peer.Accept();               // one connected client
//   auto request = client->ReceiveFrame();     // decoded header + payload
//   EXPECT_EQ(request->payload, "OPEN");
//   client->SendFrame(3, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "SUCCEED");
//   client->Drop();                            // the server goes away
//
// No global state; every object cleans up its sockets / handles (and the
// socket file) when destroyed. Not thread-safe: drive one object from one
// thread at a time (different clients may be driven from different threads).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/data_node.h"

namespace qern_test {

struct PeerOptions {
  // Windows: create the pipe as byte type (message read mode is then refused
  // to the client). Ignored on Linux.
  bool bByteType = false;
  // Every instance busy: the pipe exists but no client can open it (Windows:
  // one instance allowed, held by a dummy client; Linux: a listen backlog
  // filled by dummy connections). Accept is of no use in this mode.
  bool bAllBusy = false;
  // Windows: owner of the pipe object as a SID text ("S-1-1-0"); empty for
  // the default. Ignored on Linux.
  std::string strOwnerSid;
  // Windows: in/out buffer size of each pipe instance (a small one makes a
  // client's write pend until the peer reads). Ignored on Linux, where a
  // client's writes pend once about ten messages wait unread.
  int lBufferSize = 65536;
};

// One frame decoded from a received message.
struct ReceivedFrame {
  S_DATA_NODE header;   // the 32 header bytes; pPayload stays null
  std::string payload;  // lSize bytes (fewer when the message is cut short)
};

// The bytes of one frame: the 32-byte header and the payload; lSize is the
// payload's length. Concatenate several to send them as one message.
std::string BuildFrame(int32_t lPort, int32_t lCommandType, int32_t lDataType,
                       const std::string& payload,
                       double dTimeStamp = GetFrameClock(),
                       int32_t lMilliseconds = 0);

// The frames of a message, in order; stops at a header that does not fit.
std::vector<ReceivedFrame> DecodeFrames(const std::string& message);

// One connected client, as the server sees it.
class PeerClient {
 public:
  ~PeerClient();  // Drop()
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // The next whole message, or nothing when none came within timeoutMs or
  // the client has closed its end.
  std::optional<std::string> Receive(int timeoutMs = 2000);
  // Receive, decoded: the message's first frame.
  std::optional<ReceivedFrame> ReceiveFrame(int timeoutMs = 2000);

  // Sends `bytes` as one message (any bytes: several frames, malformed or
  // oversize ones). False when the client is gone.
  bool Send(const std::string& bytes);
  bool SendFrame(int32_t lPort, int32_t lCommandType, int32_t lDataType,
                 const std::string& payload,
                 double dTimeStamp = GetFrameClock());

  // True once the client has closed its end (messages that arrive until then
  // are kept for Receive). Waits up to timeoutMs.
  bool WaitClosed(int timeoutMs = 2000);

  // The server closes this connection; the client's pending read fails.
  void Drop();

  // Linux: the server stops reading but keeps the connection, so the
  // client's writes fail while its read stays pending. False (nothing done)
  // on Windows, where a pipe end cannot be half closed.
  bool ShutdownRead();

  struct Impl;
  explicit PeerClient(std::unique_ptr<Impl> pImpl);

 private:
  std::unique_ptr<Impl> m_pImpl;
};

class ScriptedPeer {
 public:
  // Creates the pipe / socket and listens.
  explicit ScriptedPeer(const std::string& name, PeerOptions options = {});
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The next client that connects, or null when none did within timeoutMs.
  std::unique_ptr<PeerClient> Accept(int timeoutMs = 2000);

  // No new client can connect (the pipe / socket file is gone); connected
  // clients are not affected. Listen() serves the name again.
  void StopListening();
  bool Listen();
  bool IsListening() const;

  // Clients accepted so far.
  int ConnectionCount() const { return m_lConnections; }
  const std::string& Name() const { return m_strName; }

  struct Impl;

 private:
  std::string m_strName;
  PeerOptions m_options;
  int m_lConnections = 0;
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace qern_test
