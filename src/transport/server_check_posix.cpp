// "No server" on Linux: the library connects to "<runtime dir>/<pipe
// name>" and talks only to a server of its own uid or root. The same steps
// are taken here one by one, so that the first one that fails can be named.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "protocol/wire_words.h"
#include "transport/local_socket.h"
#include "transport/server_check.h"

namespace {

std::string GroupName(gid_t gid) {
  struct group* entry = getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid) {
  struct passwd* entry = getpwuid(uid);
  return entry ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

// Access is given by the group of the socket (or of the directory): the
// hint names that group (dialout in the packaged setup).
std::string AccessHint(const std::string& path) {
  struct stat info;
  std::string group = stat(path.c_str(), &info) == 0 ? GroupName(info.st_gid)
                                                     : std::string("dialout");
  return " (is the user in group " + group +
         "? after usermod -aG, log in again)";
}

std::string Failure(const std::string& what, int error,
                    const std::string& hint) {
  return what + ": " + strerror(error) + hint;
}

std::string EnvironmentNote() {
  return getenv(QERN_RUNTIME_DIR_ENV)
             ? std::string("\n  (QERNSMGR_RUNTIME_DIR chooses the directory)")
             : std::string(
                   "\n  (the default; QERNSMGR_RUNTIME_DIR chooses another "
                   "directory)");
}

// The connection to a listening socket: its peer's uid, or the failure.
std::string CheckConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return "socket " + path + ": the path is too long for a socket";
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a full backlog fails at once (EAGAIN) instead of
  // holding the caller's request.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failure("cannot make a socket", errno, "");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) !=
      0) {
    int error = errno;
    close(fd);
    std::string hint;
    if (error == EACCES) hint = AccessHint(path);
    if (error == ECONNREFUSED)
      hint =
          " (nobody listens: the daemon is not running, the file is left "
          "over)";
    if (error == EAGAIN) hint = " (the server is busy: too many connections)";
    return Failure("tried " + path, error, hint);
  }
  ucred cred{};
  socklen_t length = sizeof(cred);
  int got = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length);
  int error = errno;
  close(fd);
  if (got != 0)
    return Failure("tried " + path + ": no peer credentials", error, "");
  if (cred.uid != geteuid() && cred.uid != 0)
    return "tried " + path + ": the server there runs as " +
           UserName(cred.uid) + " (uid " + std::to_string(cred.uid) +
           "); the library talks only to a server of its own user (uid " +
           std::to_string(geteuid()) + ") or root, and refused it";
  return "tried " + path +
         ": a server accepts connections there, but the library is not "
         "connected to it yet (the library's log tells more)";
}

}  // namespace

std::string DiagnoseNoServer() {
  const std::string dir = GetRuntimeDir();
  const std::string path = dir + "/" + QERN_PIPE_NAME;
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) {
    int error = errno;
    std::string hint = error == ENOENT
                           ? " (the daemon is not running, or it serves "
                             "another runtime directory)"
                       : error == EACCES ? AccessHint(dir)
                                         : "";
    return Failure("runtime directory " + dir, error, hint) + EnvironmentNote();
  }
  if (!S_ISDIR(info.st_mode))
    return "runtime directory " + dir + ": not a directory" + EnvironmentNote();
  if (access(dir.c_str(), X_OK) != 0) {
    int error = errno;
    return Failure("cannot enter the runtime directory " + dir, error,
                   error == EACCES ? AccessHint(dir) : "");
  }
  if (stat(path.c_str(), &info) != 0) {
    int error = errno;
    return Failure("tried " + path, error,
                   error == ENOENT ? " (the daemon is not running, or it "
                                     "serves another runtime directory)"
                                   : "") +
           EnvironmentNote();
  }
  if (!S_ISSOCK(info.st_mode)) return "tried " + path + ": not a socket";
  return CheckConnect(path);
}
