// One simulated USB modem: a set of pseudo-terminal interfaces with links
// named like /dev/serial/by-id entries, which can be pulled out and plugged
// back in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "at_modem.h"

namespace modemsim {

// One interface of a device: the master side of a pty, the slave's path and
// the link that names it.
struct SimInterface {
  int number = 0;   // the NN of "-ifNN-"
  bool at = false;  // answers AT commands; other interfaces swallow data
  int masterFd = -1;
  std::string ttyPath;        // /dev/pts/N
  std::string linkPath;       // <link dir>/usb-..._<serial>-ifNN-port0
  bool hostOpen = false;      // some program has the slave open
  std::string pendingOutput;  // answers the host has not taken yet
  std::unique_ptr<AtModem> modem;
};

class SimDevice {
 public:
  SimDevice(std::string serial, std::string linkDir, ModemIdentity identity);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const std::string& serial() const { return m_serial; }
  bool plugged() const { return m_bPlugged; }
  std::vector<SimInterface>& interfaces() { return m_interfaces; }

  // Makes new ptys and their links. False (and nothing left behind) when a
  // pty or a link cannot be made; the reason is logged.
  bool PlugIn();
  // Removes the links and closes the ptys: programs using them see a hangup.
  void PullOut();

  // Link name of interface `number`, e.g.
  // "usb-Qern_Sim_Modem_SIM0001-if02-port0".
  std::string LinkName(int number) const;

 private:
  bool MakeInterface(SimInterface* iface);
  void DropInterface(SimInterface* iface);

  std::string m_serial;
  std::string m_linkDir;
  ModemIdentity m_identity;
  std::vector<SimInterface> m_interfaces;
  bool m_bPlugged = false;
};

// Interfaces of every device: if00 diagnostics, if01 GPS, if02 AT, if03
// modem (AT as well).
constexpr int kInterfaceCount = 4;
inline bool IsAtInterface(int number) { return number >= 2; }

}  // namespace modemsim
