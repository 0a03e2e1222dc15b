#include "sim_device.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "sim_log.h"

namespace modemsim {
namespace {

// Raw mode on the slave so that nothing is echoed or translated by the tty
// layer before a program opens it (programs set their own mode anyway).
void MakeRaw(int fd) {
  struct termios mode;
  if (tcgetattr(fd, &mode) != 0) return;
  cfmakeraw(&mode);
  tcsetattr(fd, TCSANOW, &mode);
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// True when `link` is a symbolic link pointing at `target`.
bool LinkPointsAt(const std::string& link, const std::string& target) {
  char buffer[256];
  ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n < 0) return false;
  buffer[n] = '\0';
  return target == buffer;
}

// A link of our name left behind by a simulator that did not end cleanly
// is replaced; anything that is not a symbolic link is left alone.
void ReplaceStaleLink(const std::string& link) {
  struct stat info;
  if (lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
  SimLog("replacing stale link %s", link.c_str());
  unlink(link.c_str());
}

}  // namespace

SimDevice::SimDevice(std::string serial, std::string linkDir,
                     ModemIdentity identity)
    : m_serial(std::move(serial)),
      m_linkDir(std::move(linkDir)),
      m_identity(std::move(identity)) {}

SimDevice::~SimDevice() { PullOut(); }

std::string SimDevice::LinkName(int number) const {
  char suffix[32];
  snprintf(suffix, sizeof(suffix), "-if%02d-port0", number);
  return "usb-Qern_Sim_Modem_" + m_serial + suffix;
}

bool SimDevice::PlugIn() {
  if (m_bPlugged) return true;
  m_interfaces.clear();
  m_interfaces.resize(kInterfaceCount);
  for (int i = 0; i < kInterfaceCount; ++i) {
    SimInterface& iface = m_interfaces[i];
    iface.number = i;
    iface.at = IsAtInterface(i);
    if (!MakeInterface(&iface)) {
      for (int j = 0; j <= i; ++j) DropInterface(&m_interfaces[j]);
      m_interfaces.clear();
      return false;
    }
  }
  m_bPlugged = true;
  for (const SimInterface& iface : m_interfaces)
    SimLog("%s plugged in: %s -> %s%s", m_serial.c_str(),
           iface.linkPath.c_str(), iface.ttyPath.c_str(),
           iface.at ? " (AT)" : "");
  return true;
}

bool SimDevice::MakeInterface(SimInterface* iface) {
  int master = -1;
  int slave = -1;
  char name[128] = {0};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    SimLog("%s: openpty failed: %s", m_serial.c_str(), strerror(errno));
    return false;
  }
  MakeRaw(slave);
  // Only the master stays open: the slave is the device for other programs,
  // and nobody but them should appear to hold it.
  close(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  SetNonBlocking(master);
  iface->masterFd = master;
  iface->ttyPath = name;
  iface->linkPath = m_linkDir + "/" + LinkName(iface->number);
  iface->hostOpen = false;
  ModemIdentity identity = m_identity;
  iface->modem = std::make_unique<AtModem>(
      identity,
      [serial = m_serial, number = iface->number](const std::string& line) {
        SimLog("%s if%02d < %s", serial.c_str(), number, line.c_str());
      });
  ReplaceStaleLink(iface->linkPath);
  if (symlink(iface->ttyPath.c_str(), iface->linkPath.c_str()) != 0) {
    SimLog("%s: cannot create link %s: %s", m_serial.c_str(),
           iface->linkPath.c_str(), strerror(errno));
    iface->linkPath.clear();  // not ours: leave whatever is there alone
    return false;
  }
  return true;
}

void SimDevice::DropInterface(SimInterface* iface) {
  // Only our own link is removed, never something that replaced it.
  if (!iface->linkPath.empty() && LinkPointsAt(iface->linkPath, iface->ttyPath))
    unlink(iface->linkPath.c_str());
  if (iface->masterFd >= 0) close(iface->masterFd);
  iface->masterFd = -1;
  iface->hostOpen = false;
  iface->pendingOutput.clear();
  iface->modem.reset();
}

void SimDevice::PullOut() {
  if (!m_bPlugged) return;
  // Links first, so that a watcher never finds a link to a closed pty.
  for (SimInterface& iface : m_interfaces) {
    if (!iface.linkPath.empty() && LinkPointsAt(iface.linkPath, iface.ttyPath))
      unlink(iface.linkPath.c_str());
    iface.linkPath.clear();
  }
  for (SimInterface& iface : m_interfaces) DropInterface(&iface);
  m_interfaces.clear();
  m_bPlugged = false;
  SimLog("%s pulled out", m_serial.c_str());
}

}  // namespace modemsim
