// The connections the benchmark serves besides the library's: a plain
// client with the server's end of it, a plain reader that only waits, and
// the server's answers to round trips.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "plain_client.h"
#include "scripted_peer.h"

namespace qern_bench {

// A plain client and the server's end of its connection.
struct PlainConnection {
  PlainClient client;
  std::unique_ptr<qern_test::PeerClient> pServer;
};

// Connects a plain client to the library's pipe name and accepts it.
bool ConnectPlain(qern_test::ScriptedPeer* pPeer, PlainConnection* pOut);

// The server's part of the round trips, on a thread of its own: every
// GETPORTSTATE is answered "PORTFREE" and every port-data frame "SUCCEED",
// at once.
class Answerer {
 public:
  explicit Answerer(qern_test::PeerClient* pConnection);
  ~Answerer();
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

 private:
  void Run();
  void Answer(const qern_test::ReceivedFrame& frame);

  qern_test::PeerClient* m_pConnection;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// A plain reader blocked on a connection of its own for as long as the
// object lives: the plain client's idle figures.
class BlockedReader {
 public:
  BlockedReader() = default;
  ~BlockedReader();
  BlockedReader(const BlockedReader&) = delete;
  BlockedReader& operator=(const BlockedReader&) = delete;

  bool Start(qern_test::ScriptedPeer* pPeer);

 private:
  PlainConnection m_connection;
  std::thread m_thread;
};

}  // namespace qern_bench
