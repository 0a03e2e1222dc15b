// Devices from a directory of symlinks to ttys, watched with inotify. Links
// are named like /dev/serial/by-id entries,
// "usb-Acme_Modem_X100_SN123-if02-port0": the part before "-ifNN" names the
// device and groups its interfaces.
#pragma once

#include <string>

#include "fd_backend.h"

namespace commmgr {

struct LinkName {
  std::string device;           // "usb-Acme_Modem_X100_SN123"
  std::string name;             // "Acme Modem X100 SN123"
  std::string interfaceNumber;  // "02" from "-if02", "" without one
};

// Splits a link name into its device part and a readable device name.
LinkName ParseLinkName(const std::string& link);

class WatchDirBackend : public FdBackend {
 public:
  explicit WatchDirBackend(std::string directory, EpollLoop* loop = nullptr);
  ~WatchDirBackend() override;

  const char* name() const override { return "watch-dir"; }
  int fd() const override { return m_inotify; }
  void OnReadable() override;
  void Rescan() override;

 protected:
  bool Open(std::string* error) override;

 private:
  std::string m_directory;
  int m_inotify = -1;
  bool m_refused = false;  // the directory failed its check (logged once)
};

}  // namespace commmgr
