// Messages from clients: the frame checks, then port data to the port's
// write queue and control requests through the table of request words
// (request_table.h) to their handlers, one per file (request_*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_table.h"

namespace commmgr {

class ManagerCore;

// One control request being handled.
struct RequestContext {
  ManagerCore& core;
  ClientRecord& client;
  int32_t port;  // the frame's port
};

// A request kind's handler: the answer's text, or none when the request
// is not answered.
using RequestHandler = std::optional<std::string>(RequestContext& request);

struct Route {
  const char* word;  // the request's text, e.g. "OPEN"
  RequestHandler* handler;
};

// Every request kind, in the table's order.
const std::vector<Route>& Routes();
// The handler of a request word, null when the word is unknown.
RequestHandler* FindRoute(const std::string& word);

// Checks and dispatches one message of a client.
void HandleMessage(ManagerCore& core, ClientRecord& client, const char* message,
                   size_t length);

// Port data: queued for the port the client has open, answered by a write
// result once written (port_write.cpp).
void HandlePortData(ManagerCore& core, ClientRecord& client, int32_t port,
                    const char* payload, size_t size);

}  // namespace commmgr
