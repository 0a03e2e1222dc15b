// A minimal client of the server's pipe, written as an application would
// write one without the library: Linux, a SOCK_SEQPACKET socket at
// "<runtime dir>/<name>"; Windows, the named pipe "\\.\pipe\<name>" in
// message mode. Blocking calls; one message per Send and per Receive.
// Drive one object from one thread at a time.
#pragma once

#include <memory>
#include <string>

namespace qern_bench {

class PlainClient {
 public:
  PlainClient();
  ~PlainClient();  // Close()
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  bool Connect(const std::string& name);
  bool Send(const std::string& message);
  // Blocks for the next whole message; false once the connection has ended.
  bool Receive(std::string* pMessage);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace qern_bench
