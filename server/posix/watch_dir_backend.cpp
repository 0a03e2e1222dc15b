/*
 * Turns a directory of symlinks into a list of serial ports and republishes that list whenever
 * inotify reports a change. Open() checks the directory, sets the watch and does a first scan;
 * after that OnReadable() only drains the events and leaves the work to Rescan(), which reads the
 * directory afresh. No state is carried from one scan to the next except m_refused, so a lost or
 * merged event cannot leave the list out of step. ParseLinkName() gives each link its grouping
 * key, display name and interface number.
 */
#include "watch_dir_backend.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "listener.h"
#include "log.h"

namespace commmgr {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Position of the last "-ifNN" that ends the name or is followed by '-'.
size_t FindInterfaceSuffix(const std::string& link) {
  // Searches from the right, so an "-if" inside the product name loses to the real suffix. In
  // "usb-X-if02-port0" the match is at 5, end is 10 and link[10] is '-', so 5 is returned. A match
  // at position 0 is not accepted, since it would leave an empty device name, and stopping there
  // also keeps at - 1 from wrapping.
  size_t at = link.rfind("-if");
  while (at != std::string::npos && at > 0) {
    const size_t end = at + 5;
    if (end <= link.size() && IsHexDigit(link[at + 3]) &&
        IsHexDigit(link[at + 4]) && (end == link.size() || link[end] == '-'))
      return at;
    at = link.rfind("-if", at - 1);
  }
  return std::string::npos;
}

// Drops a trailing "-portN".
std::string WithoutPortSuffix(const std::string& link) {
  // Only a tail made wholly of digits is dropped: "usb-Acme-port0" becomes "usb-Acme", while
  // "usb-Acme-port" and "usb-Acme-port0a" come back unchanged.
  size_t at = link.rfind("-port");
  if (at == std::string::npos || at == 0 || at + 5 == link.size()) return link;
  for (size_t i = at + 5; i < link.size(); ++i)
    if (link[i] < '0' || link[i] > '9') return link;
  return link.substr(0, at);
}

std::string ReadableName(std::string device) {
  static const char* const kBuses[] = {"usb-", "pci-", "platform-"};
  for (const char* bus : kBuses) {
    const size_t length = strlen(bus);
    // A name that is nothing but the prefix is kept, so the result is not emptied.
    if (device.compare(0, length, bus) == 0 && device.size() > length) {
      device.erase(0, length);
      break;
    }
  }
  for (char& c : device)
    if (c == '_') c = ' ';
  return device;
}

}  // namespace

LinkName ParseLinkName(const std::string& link) {
  LinkName parsed;
  const size_t suffix = FindInterfaceSuffix(link);
  // The device part keeps its bus prefix because it serves as the grouping key: links ending in
  // "-if00" and "-if02" get the same one.
  parsed.device = suffix == std::string::npos ? WithoutPortSuffix(link)
                                              : link.substr(0, suffix);
  parsed.name = ReadableName(parsed.device);
  if (suffix != std::string::npos) {
    parsed.interfaceNumber = link.substr(suffix + 3, 2);
    for (char& c : parsed.interfaceNumber)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return parsed;
}

WatchDirBackend::WatchDirBackend(std::string directory, EpollLoop* loop)
    : FdBackend(loop), m_directory(std::move(directory)) {}

WatchDirBackend::~WatchDirBackend() {
  // Stop() has to run here, while fd() still resolves to this class and the descriptor is still
  // open.
  Stop();
  if (m_inotify >= 0) close(m_inotify);
}

bool WatchDirBackend::Open(std::string* error) {
  // Whoever may change the links chooses the ttys root's clients write to.
  std::string problem = CheckTrustedDir(m_directory);
  if (!problem.empty()) {
    *error = "refusing watched directory: " + problem;
    return false;
  }
  m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_inotify < 0) {
    *error = std::string("inotify_init1: ") + strerror(errno);
    return false;
  }
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                        IN_DONT_FOLLOW | IN_ONLYDIR;
  if (inotify_add_watch(m_inotify, m_directory.c_str(), mask) < 0) {
    *error = "cannot watch " + m_directory + ": " + strerror(errno);
    return false;
  }
  // The first scan comes after the watch is set, so a link created in between is either seen by
  // the scan or reported as an event.
  Rescan();
  return true;
}

void WatchDirBackend::OnReadable() {
  alignas(struct inotify_event) char buffer[4096];
  bool changed = false;
  for (;;) {
    ssize_t got = read(m_inotify, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue ends the loop with a failed read.
    if (got <= 0) break;
    for (char* at = buffer; at < buffer + got;) {
      auto* event = reinterpret_cast<struct inotify_event*>(at);
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF))
        LOG_WARN("watched directory %s went away", m_directory.c_str());
      changed = true;
      // Records vary in size: the name after the header takes event->len bytes, padding included.
      at += sizeof(struct inotify_event) + event->len;
    }
  }
  if (changed) Rescan();
}

void WatchDirBackend::Rescan() {
  Observation next;
  // Checked again on each scan, as owner or mode may have changed since Open(). A refused
  // directory publishes an empty observation, and the warning is repeated only after a check has
  // passed in between.
  std::string problem = CheckTrustedDir(m_directory);
  if (!problem.empty()) {
    if (!m_refused) LOG_WARN("ignoring watched directory: %s", problem.c_str());
    m_refused = true;
    Publish(std::move(next));
    return;
  }
  m_refused = false;
  DIR* dir = opendir(m_directory.c_str());
  if (!dir) {
    Publish(std::move(next));
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = m_directory + "/" + entry->d_name;
    struct stat info;
    // Dangling links and links to anything but a character device are
    // not ports.
    if (stat(link.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    char resolved[PATH_MAX];
    if (!realpath(link.c_str(), resolved)) continue;
    const LinkName parsed = ParseLinkName(entry->d_name);
    // The link name identifies the interface, while the resolved path is the tty it points to at
    // this moment.
    AddToObservation(next, std::string("dir:") + parsed.device, parsed.name,
                     ObservedInterface{std::string("dir:") + entry->d_name,
                                       resolved, parsed.interfaceNumber});
  }
  closedir(dir);
  Publish(std::move(next));
}

}  // namespace commmgr
