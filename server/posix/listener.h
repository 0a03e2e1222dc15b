// The listening socket "<runtime dir>/<QERN_PIPE_NAME>" and the identity of
// the clients that connect to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "options.h"

namespace commmgr {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, when the kernel tells
  std::string comm;
  std::string Describe() const;  // "pid P uid U (comm)"
};

// SO_PEERCRED (and SO_PEERGROUPS) of a connected socket.
bool GetPeerIdentity(int fd, PeerIdentity* peer);

// Root, our own user, and members of the socket's group may talk to us.
bool PeerAllowed(const PeerIdentity& peer, uid_t ourUid, bool hasGroup,
                 gid_t socketGroup);

// Checks a directory the daemon trusts (its runtime directory, a watched
// link directory) that exists already: a real directory, owned
// by root or by us, not writable by its group or others. "" when fine, else why
// not.
std::string CheckTrustedDir(const std::string& dir);

class Listener {
 public:
  ~Listener();

  // Creates the directory if needed, refuses when another instance serves
  // the socket, removes a stale one, binds and listens.
  bool Open(const Options& options, std::string* error);
  // Removes the socket (when it is still ours) and closes it.
  void Close();

  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }
  bool hasGroup() const { return m_hasGroup; }
  gid_t group() const { return m_group; }
  mode_t mode() const { return m_mode; }

 private:
  bool ResolveGroup(const Options& options, std::string* error);
  bool PrepareDirectory(std::string* error);
  void OpenDirectoryToGroup();
  bool ClearOldSocket(std::string* error);
  bool Bind(std::string* error);

  int m_fd = -1;
  std::string m_dir;
  std::string m_path;
  bool m_hasGroup = false;
  gid_t m_group = 0;
  mode_t m_mode = 0600;
  bool m_createdDir = false;
  dev_t m_socketDev = 0;
  ino_t m_socketIno = 0;
};

}  // namespace commmgr
