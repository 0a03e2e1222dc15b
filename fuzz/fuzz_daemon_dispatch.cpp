// The daemon's client-message checker and request dispatch on arbitrary
// client messages: one server for the run, a new client on a socket pair
// per input (dropped at its end, which releases what it opened), one port
// on a pty in a watched directory. The input is a sequence of
// messages, each a 16-bit little-endian length and that many bytes.
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "log.h"
#include "server.h"
#include "wire.h"

namespace {

struct Fixture {
  std::string watch;
  int master = -1;

  Fixture() {
    char dir[] = "/tmp/qern-fuzz-daemon-XXXXXX";
    if (!mkdtemp(dir)) abort();
    watch = dir;
    int slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) abort();
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    const std::string link = watch + "/usb-Fuzz_Modem_1-if00-port0";
    if (symlink(name, link.c_str()) != 0) abort();
    commmgr::SetLogLevel(commmgr::LogLevel::kError);
  }

  // What the daemon wrote to the tty, thrown away so writes never stall.
  void Drain() const {
    char buffer[4096];
    while (read(master, buffer, sizeof buffer) > 0) {
    }
  }
};

void Discard(int fd) {
  char buffer[10240];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  static commmgr::Server& server = *[] {
    commmgr::Options options;
    options.watchDirs = {fixture.watch};
    options.settleMs = 0;
    auto* made = new commmgr::Server(options);
    if (!made->StartDevicesOnly()) abort();
    return made;
  }();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return 0;
  commmgr::PeerIdentity peer;
  peer.pid = getpid();
  peer.comm = "fuzz";
  const commmgr::ClientId client = server.AdoptClient(pair[0], peer);

  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (length > size - at) length = size - at;
    const char* message = reinterpret_cast<const char*>(data + at);
    at += length;
    // The checker on its own: a good frame's header says what came.
    commmgr::FrameHeader header;
    if (commmgr::CheckClientMessage(message, length, &header) ==
            commmgr::FrameFault::kNone &&
        static_cast<size_t>(header.lSize) + FRAME_HEADER_SIZE != length)
      __builtin_trap();
    server.Deliver(client, message, length);
    server.RunDeferred();
    Discard(pair[1]);
    fixture.Drain();
  }
  server.DropClient(client);
  server.RunDeferred();
  fixture.Drain();
  close(pair[1]);
  return 0;
}
