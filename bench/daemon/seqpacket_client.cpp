/*
 * Opens message-preserving Unix sockets, takes one whole message per call within a time limit, and
 * supplies the clock and field reader the callers use on the results.
 */
#include "seqpacket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qern_bench {

double NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address),
              sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Receive(int fd, int timeoutMs) {
  struct pollfd wait = {fd, POLLIN, 0};
  if (poll(&wait, 1, timeoutMs) <= 0) return "";
  // A packet socket drops what does not fit the buffer, so this has room for more than 10240 bytes
  // and is cut to the received length afterwards.
  std::string message(10240 + 64, '\0');
  ssize_t got = recv(fd, &message[0], message.size(), MSG_DONTWAIT);
  if (got <= 0) return "";
  message.resize(static_cast<size_t>(got));
  return message;
}

int32_t Int32At(const std::string& message, size_t at) {
  int32_t value = 0;
  // memcpy because the field may start at an unaligned address.
  if (at + 4 <= message.size()) memcpy(&value, message.data() + at, 4);
  return value;
}

}  // namespace qern_bench
