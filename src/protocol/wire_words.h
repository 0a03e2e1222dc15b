// The words the library and the comm-manager say to each other, and where
// they meet: one home for the library, the daemon and the tools. Tests keep
// their own literal copies on purpose, as an independent check of these.
#pragma once

// The pipe's name: on Windows the named pipe \\.\pipe\<name>, on Linux the
// socket's file name in the runtime directory.
constexpr char QERN_PIPE_NAME[] = "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME";

// Linux: the runtime directory that holds the socket is $QERNSMGR_RUNTIME_DIR
// when it is set and not empty, else the default.
constexpr char QERN_RUNTIME_DIR_ENV[] = "QERNSMGR_RUNTIME_DIR";
constexpr char QERN_DEFAULT_RUNTIME_DIR[] = "/run/qernsmgr";

// Control requests (client to comm-manager).
constexpr char QERN_REQUEST_ENUMERATE[] = "ENUMERATE";
constexpr char QERN_REQUEST_OPEN[] = "OPEN";
constexpr char QERN_REQUEST_CLOSE[] = "CLOSE";
constexpr char QERN_REQUEST_GETPORTSTATE[] = "GETPORTSTATE";
constexpr char QERN_REQUEST_CLIENT_DISCONNECT[] = "CLIENT_DISCONNECT";

// Answers to requests and writes. A failure is "FAILED" or "FAILED: <why>".
constexpr char QERN_ANSWER_SUCCEED[] = "SUCCEED";
constexpr char QERN_ANSWER_FAILED[] = "FAILED";

// Answers to GETPORTSTATE.
constexpr char QERN_STATE_PORTFREE[] = "PORTFREE";
constexpr char QERN_STATE_PORTNOFOUND[] = "PORTNOFOUND";
constexpr char QERN_STATE_PORTOPEN[] = "PORTOPEN";
constexpr char QERN_STATE_PORTBUSY[] = "PORTBUSY";

// Device events (comm-manager to every client).
constexpr char QERN_EVENT_INSERT[] = "INSERT";
constexpr char QERN_EVENT_PULLOUT[] = "PULLOUT";
