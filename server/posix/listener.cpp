/*
 * Opens the listening Unix socket in the runtime directory and identifies the peers that connect
 * to it. Open runs its steps in a fixed order: choose group and mode, create or check the
 * directory, clear a stale socket, then bind and listen; the first that fails leaves its reason in
 * *error and ends the chain. Close removes what was made, going by the device, inode and
 * m_createdDir remembered on the way. GetPeerIdentity and PeerAllowed decide from the kernel's
 * credentials whether a peer may come in.
 */
#include "listener.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "proc_name.h"
#include "protocol/wire_words.h"

namespace commmgr {
namespace {

bool FillAddress(const std::string& path, struct sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The closing zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108 do
  // not.
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string PeerIdentity::Describe() const {
  return "pid " + std::to_string(pid) + " uid " + std::to_string(uid) + " (" +
         comm + ")";
}

bool GetPeerIdentity(int fd, PeerIdentity* peer) {
  struct ucred credentials;
  socklen_t length = sizeof credentials;
  // The kernel supplies these as they were when the connection was made; nothing the client sends
  // is used.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return false;
  peer->pid = credentials.pid;
  peer->uid = credentials.uid;
  peer->gid = credentials.gid;
  peer->comm = ReadComm(credentials.pid);
  if (peer->comm.empty()) peer->comm = "?";
#ifdef SO_PEERGROUPS
  // As many groups as the peer has: the kernel says how many on ERANGE.
  std::vector<gid_t> groups(64);
  // On ERANGE groupBytes holds the size needed: 100 groups of 4 bytes report 400, so the next try
  // has room for 101. If no try succeeds, peer->groups stays as it was and the primary group alone
  // counts.
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t groupBytes =
        static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupBytes) ==
        0) {
      groups.resize(groupBytes / sizeof(gid_t));
      peer->groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(groupBytes / sizeof(gid_t) + 1);
  }
#endif
  return true;
}

bool PeerAllowed(const PeerIdentity& peer, uid_t ourUid, bool hasGroup,
                 gid_t socketGroup) {
  // Root and the daemon's own user pass whatever the group; without a socket group nobody else
  // does.
  if (peer.uid == 0 || peer.uid == ourUid) return true;
  if (!hasGroup) return false;
  // The primary group is compared on its own because the supplementary list need not contain it.
  return peer.gid == socketGroup ||
         std::find(peer.groups.begin(), peer.groups.end(), socketGroup) !=
             peer.groups.end();
}

// Returns an empty text when the directory passes, otherwise the reason it does not.
std::string CheckTrustedDir(const std::string& dir) {
  struct stat info;
  // lstat does not follow a symbolic link, so a link to a directory fails the next test.
  if (lstat(dir.c_str(), &info) != 0)
    return "cannot inspect " + dir + ": " + strerror(errno);
  if (!S_ISDIR(info.st_mode)) return dir + " is not a directory";
  if (info.st_uid != 0 && info.st_uid != geteuid())
    return dir + " belongs to uid " + std::to_string(info.st_uid) +
           ", not to us or root";
  // Whoever can write to the directory could replace the socket in it: 0750 passes, 0770 does not.
  if (info.st_mode & S_IWOTH) return dir + " is writable by others";
  if (info.st_mode & S_IWGRP) return dir + " is writable by its group";
  return "";
}

Listener::~Listener() { Close(); }

bool Listener::ResolveGroup(const Options& options, std::string* error) {
  // The default group may be missing, which leaves the socket without a group; a missing group
  // that was asked for is an error. An empty name asks for none.
  std::string name = options.socketGroupGiven ? options.socketGroup : "dialout";
  if (!name.empty()) {
    struct group* found = getgrnam(name.c_str());
    if (found) {
      m_hasGroup = true;
      m_group = found->gr_gid;
    } else if (options.socketGroupGiven) {
      *error = "no such group: " + name;
      return false;
    }
  }
  // A negative socketMode means none was given.
  m_mode = options.socketMode >= 0 ? static_cast<mode_t>(options.socketMode)
                                   : (m_hasGroup ? 0660 : 0600);
  return true;
}

bool Listener::PrepareDirectory(std::string* error) {
  if (mkdir(m_dir.c_str(), m_hasGroup ? 0750 : 0700) == 0) {
    // Close removes the directory only when it was made here.
    m_createdDir = true;
    if (m_hasGroup &&
        chown(m_dir.c_str(), static_cast<uid_t>(-1), m_group) != 0)
      LOG_WARN("cannot give %s to group %u: %s", m_dir.c_str(),
               static_cast<unsigned>(m_group), strerror(errno));
    // mkdir's mode went through the umask.
    chmod(m_dir.c_str(), m_hasGroup ? 0750 : 0700);
  } else if (errno != EEXIST) {
    *error = "cannot create " + m_dir + ": " + strerror(errno);
    return false;
  }
  std::string problem = CheckTrustedDir(m_dir);
  if (!problem.empty()) {
    *error = "refusing runtime directory: " + problem;
    return false;
  }
  if (!m_createdDir) OpenDirectoryToGroup();
  return true;
}

void Listener::OpenDirectoryToGroup() {
  // A service manager creates the directory as root:root 0750 (or 0755):
  // the socket's group must be able to reach the socket inside.
  struct stat info;
  if (!m_hasGroup || stat(m_dir.c_str(), &info) != 0) return;
  // With the right group, or search permission for everyone, the directory is left as it is.
  if (info.st_gid == m_group || (info.st_mode & S_IXOTH)) return;
  // A directory of another user, such as root's when we are not root, is not ours to change.
  if (info.st_uid != geteuid()) return;
  if (chown(m_dir.c_str(), static_cast<uid_t>(-1), m_group) != 0) {
    LOG_WARN("cannot give %s to group %u: %s", m_dir.c_str(),
             static_cast<unsigned>(m_group), strerror(errno));
    return;
  }
  // Done after the change of group, so the former group never gains these bits. 0700 becomes 0750.
  chmod(m_dir.c_str(), (info.st_mode & 07777 & ~S_IWGRP) | S_IRGRP | S_IXGRP);
  LOG_INFO("gave %s to group %u", m_dir.c_str(),
           static_cast<unsigned>(m_group));
}

bool Listener::ClearOldSocket(std::string* error) {
  struct stat info;
  // Any failure counts as no old socket; a real obstacle then shows in Bind.
  if (lstat(m_path.c_str(), &info) != 0) return true;
  if (!S_ISSOCK(info.st_mode)) {
    *error = m_path + " exists and is not a socket";
    return false;
  }
  // Non-blocking: a server whose backlog is full answers EAGAIN at once
  // instead of keeping us waiting. Only "nobody listens" means stale.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  struct sockaddr_un address;
  FillAddress(m_path, &address);
  const int connected = connect(
      probe, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  // Saved at once, because close may change errno.
  const int connectError = errno;
  close(probe);
  // Accepted, backlog full or still under way: in each case somebody is listening.
  if (connected == 0 || connectError == EAGAIN || connectError == EINPROGRESS) {
    *error = "another instance is already serving " + m_path;
    return false;
  }
  // The address exists with another socket type, such as a stream socket.
  if (connectError == EPROTOTYPE) {
    *error = m_path + " is a socket of another program";
    return false;
  }
  // Refused means a socket file without a listener; ENOENT means it vanished since lstat. After
  // other errors the file stays, as its owner may be alive.
  if (connectError != ECONNREFUSED && connectError != ENOENT) {
    *error = "cannot tell whether " + m_path +
             " is in use: " + strerror(connectError);
    return false;
  }
  LOG_INFO("removing stale socket %s", m_path.c_str());
  if (unlink(m_path.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove stale socket " + m_path + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool Listener::Bind(std::string* error) {
  struct sockaddr_un address;
  if (!FillAddress(m_path, &address)) {
    *error = "socket path too long: " + m_path;
    return false;
  }
  m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  // The socket is created owner-only and opened up to its mode afterwards,
  // so it is never reachable by more users than intended.
  mode_t oldMask = umask(0177);
  int bound =
      bind(m_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  umask(oldMask);
  if (bound != 0) {
    *error = "cannot bind " + m_path + ": " + strerror(bindError);
    return false;
  }
  struct stat info;
  // Remembered so that Close can tell this socket from a later one at the same path.
  if (stat(m_path.c_str(), &info) == 0) {
    m_socketDev = info.st_dev;
    m_socketIno = info.st_ino;
  }
  // The group comes before the mode, so the group bits are not opened to the group the socket was
  // created with. Failures of either only warn.
  if (m_hasGroup && chown(m_path.c_str(), static_cast<uid_t>(-1), m_group) != 0)
    LOG_WARN("cannot give %s to group %u: %s", m_path.c_str(),
             static_cast<unsigned>(m_group), strerror(errno));
  if (chmod(m_path.c_str(), m_mode) != 0)
    LOG_WARN("cannot set mode %o on %s: %s", static_cast<unsigned>(m_mode),
             m_path.c_str(), strerror(errno));
  // Connections are refused until this call, so no client gets in while group and mode are being
  // set.
  if (listen(m_fd, 64) != 0) {
    *error = std::string("listen: ") + strerror(errno);
    return false;
  }
  return true;
}

bool Listener::Open(const Options& options, std::string* error) {
  m_dir = ResolveRuntimeDir(options);
  m_path = m_dir + "/" + QERN_PIPE_NAME;
  return ResolveGroup(options, error) && PrepareDirectory(error) &&
         ClearOldSocket(error) && Bind(error);
}

void Listener::Close() {
  // A second call, such as the destructor's after an explicit Close, ends here.
  if (m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
  // Only our own socket: a newer instance may have replaced it.
  struct stat info;
  if (lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_socketDev &&
      info.st_ino == m_socketIno)
    unlink(m_path.c_str());
  // rmdir fails on a directory that is not empty, so one holding another instance's socket stays.
  if (m_createdDir) rmdir(m_dir.c_str());
}

}  // namespace commmgr
