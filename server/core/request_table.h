// The control requests a client may send: one row per request kind, its
// word and its handler (a RequestHandler defined in request_<kind>.cpp).
// A new kind is one more row here and its file; router.cpp declares the
// handlers and builds the table from these rows.
#pragma once

#include "protocol/wire_words.h"

// clang-format off
#define QERN_REQUEST_TABLE(ROW) \
  ROW(QERN_REQUEST_ENUMERATE, HandleEnumerate) \
  ROW(QERN_REQUEST_OPEN, HandleOpen) \
  ROW(QERN_REQUEST_CLOSE, HandleClose) \
  ROW(QERN_REQUEST_GETPORTSTATE, HandleGetPortState) \
  ROW(QERN_REQUEST_CLIENT_DISCONNECT, HandleClientDisconnect) \
  /* new rows above this line */
// clang-format on
