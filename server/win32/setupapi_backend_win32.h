// Discovery through SetupAPI: every present COM port and modem interface,
// with its parent device from the configuration manager, grouped by
// GroupSerialInterfaces. Arrivals and removals come from
// CM_Register_Notification (on a system thread, handed to the loop); where
// the system lacks it (Windows 7, Wine) the backend looks again whenever a
// client lists the ports, and when a port hangs up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device_groups.h"
#include "discovery.h"
#include "iocp_loop_win32.h"

namespace commmgr {

class SetupApiBackend : public DiscoveryBackend {
 public:
  explicit SetupApiBackend(IocpLoop& loop);
  ~SetupApiBackend() override;
  const char* name() const override { return "SetupAPI"; }
  bool Start(std::string* error) override;
  void Stop() override;
  void Rescan() override;
  bool LooksWhenListed() const override { return !m_notified; }

  // What SetupAPI reports now.
  static std::vector<SerialInterfaceRecord> ReadInterfaces();

 private:
  struct Registration;
  IocpLoop& m_loop;
  bool m_notified = false;
  std::vector<std::unique_ptr<Registration>> m_registrations;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace commmgr
