// The pipe clients connect to: \\.\pipe\<name>, message mode, overlapped,
// local clients only. One instance always waits for the next client, so a
// second client connects at once. Who may connect is the pipe's security
// descriptor: SYSTEM, Administrators and the configured group or users
// (default: the interactive users).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_link.h"
#include "iocp_loop_win32.h"
#include "windows_base_win32.h"

namespace commmgr {

// One connected pipe instance.
class PipeLink : public ClientLink {
 public:
  PipeLink(IocpLoop& loop, HANDLE pipe);
  ~PipeLink() override;

  void Start(Callbacks callbacks) override;
  SendStatus Send(const char* message, size_t length,
                  std::string* error) override;
  void SetReading(bool on) override;
  bool PeerClosed() override;
  void Close() override;

  // Bytes handed to WriteFile that have not completed yet.
  size_t inFlight() const { return m_inFlight; }

 private:
  void IssueRead();
  void OnRead(IocpOp* op, DWORD bytes, DWORD error);
  void Fail(const std::string& reason);

  IocpLoop& m_loop;
  HANDLE m_pipe;
  Callbacks m_callbacks;
  bool m_reading = false;
  bool m_started = false;
  IocpOp* m_readOp = nullptr;
  // A message longer than the buffer: what was read of it so far.
  size_t m_partial = 0;
  std::vector<char> m_head;
  std::vector<IocpOp*> m_writeOps;
  size_t m_inFlight = 0;
  bool m_blocked = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

struct PipeClient {
  std::unique_ptr<ClientLink> link;
  ClientIdentity identity;
  uint32_t pid = 0;
};

class PipeListener {
 public:
  explicit PipeListener(IocpLoop& loop) : m_loop(loop) {}
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // `allowed`: account or group names besides SYSTEM and Administrators
  // (empty: the interactive users). Fails when the name is taken: another
  // server (or a program squatting on the name) is running.
  bool Open(const std::string& pipeName,
            const std::vector<std::string>& allowed,
            std::function<void(PipeClient)> onClient, std::string* error);
  void Close();
  // Told of failures after Open (a new instance that cannot be made).
  void SetErrorCallback(std::function<void(const std::string&)> callback) {
    m_onError = std::move(callback);
  }
  const std::string& path() const { return m_path; }
  // The security descriptor in SDDL, for the log.
  const std::string& sddl() const { return m_sddl; }

 private:
  bool NewInstance(std::string* error);
  void OnConnected(HANDLE pipe, DWORD error);
  void RetryInstanceLater();

  IocpLoop& m_loop;
  std::string m_path;
  std::string m_sddl;
  SECURITY_ATTRIBUTES m_attributes{};
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  bool m_first = true;
  HANDLE m_waiting = INVALID_HANDLE_VALUE;
  IocpOp* m_connectOp = nullptr;
  Timer m_retry;
  std::function<void(PipeClient)> m_onClient;
  std::function<void(const std::string&)> m_onError;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The SDDL text of the pipe's descriptor: SYSTEM and Administrators get
// full access, each of `sids` (string SIDs; empty: the interactive users)
// read and write, never the right to create instances.
std::string PipeSddl(const std::vector<std::string>& sids);

// "pid P (name.exe)" for the log, the name from the process's image.
std::string DescribeProcess(uint32_t pid);

}  // namespace commmgr
