/*
 * Holds one blocking SOCK_SEQPACKET connection, on which the kernel keeps message boundaries, so
 * one send or recv carries one message and no framing is needed here. The descriptor in Impl is
 * the whole connection state: at -1, Send and Receive return false, and Connect drops an earlier
 * connection before it makes a new one.
 */
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "plain_client.h"
#include "transport/local_socket.h"

namespace qern_bench {

namespace {
// Larger than any message the server sends.
constexpr size_t kReceiveBufferSize = 65536;
}  // namespace

struct PlainClient::Impl {
  int fd = -1;
  std::string buffer = std::string(kReceiveBufferSize, '\0');
};

PlainClient::PlainClient() : m_pImpl(new Impl) {}

PlainClient::~PlainClient() { Close(); }

bool PlainClient::Connect(const std::string& name) {
  Close();
  // The same directory the library uses (QERNSMGR_RUNTIME_DIR).
  const std::string path = std::string(GetRuntimeDir()) + "/" + name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, as the copy below includes the terminating null.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  m_pImpl->fd = fd;
  return true;
}

bool PlainClient::Send(const std::string& message) {
  if (m_pImpl->fd < 0) return false;
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the process.
    n = send(m_pImpl->fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(message.size());
}

bool PlainClient::Receive(std::string* pMessage) {
  if (m_pImpl->fd < 0) return false;
  ssize_t n;
  do {
    n = recv(m_pImpl->fd, &m_pImpl->buffer[0], m_pImpl->buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  pMessage->assign(m_pImpl->buffer.data(), static_cast<size_t>(n));
  return true;
}

void PlainClient::Close() {
  if (m_pImpl->fd >= 0) close(m_pImpl->fd);
  // Marks it closed, so that the destructor cannot close a descriptor number reused since.
  m_pImpl->fd = -1;
}

}  // namespace qern_bench
