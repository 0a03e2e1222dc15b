// A COM port as an open port of the comm-manager: \\.\COMn opened
// exclusively and overlapped, raw 8N1 without flow control. While reading
// is on, either a read (which returns at once with what the driver holds)
// or a WaitCommEvent for the next byte is pending, so an idle port costs no
// wake-ups. Writes are overlapped; the bytes in flight are the output
// still pending.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "iocp_loop_win32.h"
#include "port_io.h"
#include "windows_base_win32.h"

namespace commmgr {

class ComPort : public PortIo {
 public:
  ComPort(IocpLoop& loop, HANDLE handle, std::string path);
  ~ComPort() override;

  void Start(Callbacks callbacks) override;
  int64_t Write(const char* data, size_t length, std::string* error) override;
  size_t OutputPending() override;
  void SetReading(bool on) override;
  void Stop() override;
  bool Configure(const LineSettings& settings,
                 PortOpenFailure* failure) override;
  const std::string& path() const override { return m_path; }

 private:
  void IssueRead();
  void IssueWait();
  void OnRead(IocpOp* op, DWORD bytes, DWORD error);
  void Fail(const std::string& why);

  IocpLoop& m_loop;
  HANDLE m_handle;
  std::string m_path;
  Callbacks m_callbacks;
  bool m_started = false;
  bool m_reading = false;
  bool m_stopped = false;
  // The pending read or wait for bytes (one at a time).
  IocpOp* m_readOp = nullptr;
  int m_emptyWakeUps = 0;
  std::vector<IocpOp*> m_writeOps;
  size_t m_inFlight = 0;
  bool m_blocked = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class ComPortOpener : public PortOpener {
 public:
  explicit ComPortOpener(IocpLoop& loop) : m_loop(loop) {}
  // `path`: "COM3" or "\\.\COM3".
  std::unique_ptr<PortIo> Open(const std::string& path,
                               const LineSettings& settings,
                               PortOpenFailure* failure) override;

 private:
  IocpLoop& m_loop;
};

// "\\.\COM12" for "COM12" (the form that reaches every COM number).
std::string ComDevicePath(const std::string& name);
// Whether a COM port of that name exists now (held or free).
bool ComPortPresent(const std::string& name);
// The system's text for an error code, without the trailing period.
std::string SystemErrorText(DWORD error);

}  // namespace commmgr
