// One client's connection as the core sees it: whole messages in and out.
// The client table keeps the send queue and decides about back-pressure;
// a link only sends what its transport takes now and says when it can
// take more. Implementations: a unix SOCK_SEQPACKET socket, a named pipe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace commmgr {

// What the logs say of a client.
struct ClientIdentity {
  std::string who;     // "pid P uid U (comm)", printable
  std::string source;  // its process, the same for all its connections
                       // ("uid U pid P"): repeated lines are counted by it
};

class ClientLink {
 public:
  // All called on the loop thread, never from inside a call of the core
  // into the link. A link may be destroyed from inside any of them.
  struct Callbacks {
    // One received message. A message longer than FRAME_BUFFER_SIZE may be
    // cut to FRAME_BUFFER_SIZE + 1 bytes: `length` stays its real size
    // (the core refuses such a message on its length alone).
    std::function<void(const char* message, size_t length)> message;
    // After a Send that returned kBlocked: the link can take more.
    std::function<void()> writable;
    // The connection ended ("closed by the client", "receive failed:
    // <system text>"); no callback follows.
    std::function<void(const std::string& reason)> closed;
  };

  enum class SendStatus {
    kSent,     // taken whole; the link delivers it
    kBlocked,  // not taken: try again after `writable`
    kFailed,   // the connection is broken (`error` says why)
  };

  // Closes the connection at once; no callback after.
  virtual ~ClientLink() = default;

  // Starts reading; messages arrive through `callbacks`. Once only.
  virtual void Start(Callbacks callbacks) = 0;
  virtual SendStatus Send(const char* message, size_t length,
                          std::string* error) = 0;
  // While off no message is delivered (a few already read may still
  // come until the call returns); the peer's close is noticed later.
  virtual void SetReading(bool on) = 0;
  // A cheap look without reading: the peer has closed its end.
  virtual bool PeerClosed() = 0;
  // Ends the connection now; no callback after. The destructor does it.
  virtual void Close() = 0;
};

}  // namespace commmgr
