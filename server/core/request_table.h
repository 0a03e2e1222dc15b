// The control requests a client may send: one row per request kind, its
// word and its handler (defined in request_<kind>.cpp). A new kind is one
// more row and its file.
#pragma once

#include "protocol/wire_words.h"

#define QERN_REQUEST_TABLE(ROW)                      \
  ROW(QERN_REQUEST_ENUMERATE, HandleEnumerate)       \
  ROW(QERN_REQUEST_OPEN, HandleOpen)                 \
  ROW(QERN_REQUEST_CLOSE, HandleClose)               \
  ROW(QERN_REQUEST_GETPORTSTATE, HandleGetPortState) \
  ROW(QERN_REQUEST_CLIENT_DISCONNECT, HandleClientDisconnect)
