/*
 * Turns one received message into work. HandleMessage checks the frame and branches on its command
 * type, handing port data to HandlePortData and text to HandleControl. The control path looks the
 * text up in a route table expanded from QERN_REQUEST_TABLE and sends back the text the handler
 * returns. Refused messages are noted as faults of the client; only an unknown request word is
 * also answered from here.
 */
#include "router.h"

#include <cstring>

#include "log.h"
#include "manager_core.h"
#include "request_table.h"
#include "wire.h"

namespace commmgr {

// RequestHandler is a function type, so each row expands to a plain function declaration.
#define QERN_DECLARE_HANDLER(word, handler) RequestHandler handler;
QERN_REQUEST_TABLE(QERN_DECLARE_HANDLER)
#undef QERN_DECLARE_HANDLER

const std::vector<Route>& Routes() {
#define QERN_ROUTE(word, handler) Route{word, handler},
  static const std::vector<Route> routes = {QERN_REQUEST_TABLE(QERN_ROUTE)};
#undef QERN_ROUTE
  return routes;
}

RequestHandler* FindRoute(const std::string& word) {
  // The whole text must match: an extra space or another case makes the word unknown.
  for (const Route& route : Routes())
    if (word == route.word) return route.handler;
  return nullptr;
}

namespace {

void HandleControl(ManagerCore& core, ClientRecord& client, int32_t port,
                   const std::string& text) {
  if (RequestHandler* handler = FindRoute(text)) {
    RequestContext request{core, client, port};
    std::optional<std::string> answer = handler(request);
    // No text means nothing is sent now, as when OPEN is answered later by its opener.
    if (answer) core.Answer(client, port, *answer);
    return;
  }
  std::string shown = text.substr(0, 40);
  // Where char is signed, bytes from 0x80 up are negative and caught by the first test, elsewhere
  // by the second.
  for (char& c : shown)
    if (c < 0x20 || c > 0x7e) c = '.';
  core.NoteFault(
      client, kFaultUnknownRequest,
      "unknown request \"" + shown + "\" for port " + std::to_string(port));
  core.Answer(client, port, FailedAnswer("unknown request"));
}

}  // namespace

void HandleMessage(ManagerCore& core, ClientRecord& client, const char* message,
                   size_t length) {
  FrameHeader header;
  FrameFault fault = CheckClientMessage(message, length, &header);
  if (fault != FrameFault::kNone) {
    core.NoteFault(client, kFaultFrame + static_cast<unsigned>(fault),
                   "dropped a bad message of " + std::to_string(length) +
                       " bytes: " + FrameFaultText(fault));
    return;
  }
  // Only noted: the frame is still handled.
  if (TimestampOffClock(header.dTimeStamp, GetFrameClock()))
    core.NoteFault(client, kFaultClock,
                   "frame time stamp is not on our clock (ignored)");
  const char* payload = message + FRAME_HEADER_SIZE;
  LOG_DEBUG("client %s: frame command %d port %d size %d", client.who().c_str(),
            header.lCommandType, header.lPort, header.lSize);
  switch (header.lCommandType) {
    case COMMAND_TYPE_CONTROL: {
      // Text up to a zero byte, if the client sent one.
      const size_t size = static_cast<size_t>(header.lSize);
      // lSize has been checked against the message length, so the search stays inside the payload.
      const void* zero = memchr(payload, '\0', size);
      std::string text(payload, zero ? static_cast<const char*>(zero) - payload
                                     : static_cast<std::ptrdiff_t>(size));
      HandleControl(core, client, header.lPort, text);
      break;
    }
    case COMMAND_TYPE_PORT_DATA:
      HandlePortData(core, client, header.lPort, payload,
                     static_cast<size_t>(header.lSize));
      break;
    // The frame check admits a range of command types, so those other than the two above end here.
    default:
      core.NoteFault(client, kFaultUnexpectedCommand,
                     "dropped a frame of command type " +
                         std::to_string(header.lCommandType) +
                         ", which only the daemon sends");
      break;
  }
}

}  // namespace commmgr
