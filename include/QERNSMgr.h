/*
 * QERNSMgr.h - client library for the AT-command ports of attached devices.
 *
 * The ports belong to a separate comm-manager server on the same machine; the
 * library talks to it over one local pipe (a named pipe on Windows, an
 * AF_UNIX SOCK_SEQPACKET socket on Linux, see README) and hands what the
 * server sends to the application's callbacks on the library's own threads.
 *
 * Usable from C and C++, with MSVC, MinGW and GCC. All functions use the
 * cdecl calling convention and return one of the result codes below.
 *
 * Lifecycle
 *   QERNMGR_Init(logDir)   opens <logDir>/QERNSMgr.log, connects to the
 *                          server (a missing server is not an error: the
 *                          library keeps reconnecting about once a second)
 *                          and starts the library's threads.
 *   ...                    register callbacks, make requests, write data.
 *   QERNMGR_Release()      says goodbye to the server, stops every library
 *                          thread and closes the pipe. Registrations do not
 *                          survive it. The log stays open.
 *
 * Threads
 *   QERNMGR_Init and QERNMGR_Release must not run concurrently with each
 *   other or with any other function of this library. All other functions
 *   may be called from several application threads at once; requests and
 *   writes are served one at a time (each may wait for its answer for up to
 *   its time-out, see the functions).
 *
 * Callbacks
 *   PFN_COMMDATAREAD callbacks run on a reader thread of the library.
 *   PFN_DEVSTATEPROCESS callbacks run on a reader thread (the server's
 *   INSERT/PULLOUT notices) or on the reconnect thread (connection lost:
 *   QERNMGR_DEV_STATE_PULLOUT; connection back: QERNMGR_DEV_STATE_INSERT).
 *   Never on the application's calling thread.
 *   Order: what the server sends is dispatched in the order it was read,
 *   by one thread at a time: a port's data callbacks see its data in the
 *   order the server sent it, device notices arrive in order, and no two
 *   callback calls for one stream ever run at once. Everything the server
 *   had sent before a connection is lost is dispatched before the
 *   QERNMGR_DEV_STATE_PULLOUT that reports the loss, and
 *   QERNMGR_DEV_STATE_INSERT for a new connection comes before its data.
 *   A callback runs while the lock of its table is held: registering or
 *   unregistering from another thread waits until the running callbacks
 *   have returned.
 *   A busy callback does not stop reading: answers to requests are taken
 *   as they arrive, and up to 1024 received messages wait for dispatch
 *   behind it. At that bound the library stops reading from the pipe until
 *   the callback returns (answers behind it then wait as well).
 *   From inside a callback the application may:
 *     - register or unregister callbacks (of either table);
 *     - call the request and write functions, which get their answers;
 *     - call QERNMGR_Init (it returns QERNMGR_SUCCESS, nothing changes).
 *   QERNMGR_Release called from a callback would wait for its own thread:
 *   it returns QERNMGR_ERR_FAILED at once, writes a log line and releases
 *   nothing. Data passed to a callback belongs to the library and is valid
 *   only during the call.
 *   A C++ exception thrown by a callback is caught at the library's
 *   boundary and logged (one line per throwing call); the library goes on.
 *   QERNMGR_Release waits for callbacks that are running to return (it
 *   never frees what a library thread still uses), so a callback that does
 *   not return also keeps QERNMGR_Release from returning.
 */
#ifndef QERNSMGR_H
#define QERNSMGR_H

#include <stdint.h>

/* Calling convention and export macro: defined here and nowhere else. */
/* QERNSMGR_BUILDING: compiling the library itself. QERNSMGR_STATIC: an
 * application (or test) linking the library's objects statically. */
#if defined(_WIN32)
#define QERNMGR_CALL __cdecl
#if defined(QERNSMGR_BUILDING)
#define QERNMGR_API __declspec(dllexport)
#elif defined(QERNSMGR_STATIC)
#define QERNMGR_API
#else
#define QERNMGR_API __declspec(dllimport)
#endif
#else
#define QERNMGR_CALL
#if defined(QERNSMGR_BUILDING)
#define QERNMGR_API __attribute__((visibility("default")))
#else
#define QERNMGR_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes (signed 32-bit) -------------------------------------- */

/* The operation succeeded. */
#define QERNMGR_SUCCESS 20000
/* An argument is invalid: null pointer, negative port, length below 1; for
 * QERNMGR_Init also an empty or non-existent log directory. Checked before
 * the initialisation test, so it is returned also before QERNMGR_Init. */
#define QERNMGR_ERR_PARAM 20001
/* The operation failed: the log file cannot be opened, the library cannot
 * be started, a frame cannot be sent, or the server's answer is missing or
 * negative. */
#define QERNMGR_ERR_FAILED 20002
/* The library is not initialised (QERNMGR_Init has not succeeded, or
 * QERNMGR_Release was called). */
#define QERNMGR_ERR_NOT_INIT 20003
/* Internal to the frame parser; no function returns it. */
#define QERNMGR_ERR_NO_MEMORY 20004
/* No fitting answer arrived within the request's time-out. */
#define QERNMGR_ERR_TIMEOUT 20005
/* All 100 slots of a callback table are in use. */
#define QERNMGR_ERR_TABLE_FULL 20008
/* Internal to the frame parser; no function returns it. */
#define QERNMGR_ERR_BAD_FRAME 20012

/* Results of QERNMGR_GetPortState only. */
#define QERNMGR_PORT_FREE 20050          /* the port is free */
#define QERNMGR_PORT_NOT_FOUND 20052     /* the server does not know it */
#define QERNMGR_PORT_UNAVAILABLE 20053   /* any other answer, or no answer */
#define QERNMGR_PORT_STATE_TIMEOUT 20054 /* no answer for this port in time */

/* Values passed to PFN_DEVSTATEPROCESS callbacks. */
#define QERNMGR_DEV_STATE_INSERT 20200  /* device present / server back */
#define QERNMGR_DEV_STATE_PULLOUT 20201 /* device gone / server lost */

/* ---- Callback types ---------------------------------------------------- */

/* Data read from one port: lLen bytes followed by one zero byte that is not
 * counted. The port is not passed: register one callback per port to tell
 * them apart. */
typedef void(QERNMGR_CALL *PFN_COMMDATAREAD)(const char *pData, int32_t lLen);

/* A device or connection state change: QERNMGR_DEV_STATE_INSERT or
 * QERNMGR_DEV_STATE_PULLOUT. */
typedef void(QERNMGR_CALL *PFN_DEVSTATEPROCESS)(int32_t lState);

/* ---- Port list (QERNMGR_EnumeratePortInfo) ----------------------------- */

#define QERN_PORT_MAX_ENTRIES 64
#define QERN_PORT_MAX_ITEMS 16
#define QERN_PORT_ENTRY_TEXT_LEN 128
#define QERN_PORT_ITEM_TEXT_LEN 256

/* One interface (port) of a device. 264 bytes. */
typedef struct QERN_PORT_ITEM {
  /* The item's text (for the Linux daemon: the tty path); zero-terminated
   * only when shorter than 256 bytes. */
  char szItemText[QERN_PORT_ITEM_TEXT_LEN];
  int32_t lValue1; /* the port number used with the other functions */
  int32_t lValue2; /* server-defined (Linux daemon: 1 while open, else 0) */
} QERN_PORT_ITEM;

/* One device. 4484 bytes. */
typedef struct QERN_PORT_ENTRY {
  /* The device's text; zero-terminated only when shorter than 128 bytes. */
  char szEntryText[QERN_PORT_ENTRY_TEXT_LEN];
  /* Item count as the server sent it: read min(lItemCount, 16) items. */
  int32_t lItemCount;
  QERN_PORT_ITEM items[QERN_PORT_MAX_ITEMS];
  unsigned char abReserved[128]; /* always zero */
} QERN_PORT_ENTRY;

/* The whole list. 286,980 bytes: allocate it, do not put it on a small
 * stack. */
typedef struct QERN_PORT_INFO {
  /* Entry count as the server sent it: read min(lEntryCount, 64) entries. */
  int32_t lEntryCount;
  QERN_PORT_ENTRY entries[QERN_PORT_MAX_ENTRIES];
} QERN_PORT_INFO;

/* ---- Functions --------------------------------------------------------- */

/* Starts the library. pLogPath: an existing directory for QERNSMgr.log.
 * 20000 also when the server is not running (the library reconnects) and
 * when already initialised (the log may move; nothing else changes).
 * 20001: null, empty or non-existent directory (a message is printed on
 * standard output). 20002: the log cannot be opened, or the library cannot
 * start its threads. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Init(const char *pLogPath);

/* Stops the library. Always 20000 (also when not initialised). */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Release(void);

/* Registers a data callback for a port. A port may have several callbacks
 * and a callback several ports; registering a pair twice keeps one slot.
 * 20000, 20001 (null callback, negative port), 20003, 20008 (100 slots). */
QERNMGR_API int32_t QERNMGR_CALL
QERNMGR_RegisterCommDataReadCallback(PFN_COMMDATAREAD pfnCommDataRead,
                                     int32_t lPort);

/* Removes a data callback for a port. 20000 (also when it was not
 * registered), 20001, 20003. */
QERNMGR_API int32_t QERNMGR_CALL
QERNMGR_UnRegisterCommDataReadCallback(PFN_COMMDATAREAD pfnCommDataRead,
                                       int32_t lPort);

/* Registers a device-state callback. 20000, 20001, 20003, 20008. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_RegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess);

/* Removes a device-state callback. 20000, 20001, 20003. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_UnRegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess);

/* Lists the devices and their ports into *pPortInfo (zeroed first). Waits
 * up to 15 s. 20000 (with the server unreachable: an empty list), 20001,
 * 20002 (the server reported a failure or sent a malformed list), 20003,
 * 20005. */
QERNMGR_API int32_t QERNMGR_CALL
QERNMGR_EnumeratePortInfo(QERN_PORT_INFO *pPortInfo);

/* Asks for a port's state. Waits up to 3 s. 20001, 20003, 20050, 20052,
 * 20053, 20054. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_GetPortState(int32_t lPort);

/* Opens a port for this client. Waits up to 9 s. 20000, 20001, 20002 (the
 * server refused), 20003, 20005, -1 (the request could not be built). */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Open(int32_t lPort);

/* Closes a port. Waits up to 15 s. Results as QERNMGR_Open. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Close(int32_t lPort);

/* Writes lLen bytes (1 to 1024) to a port. lMilliseconds travels to the
 * server as the write's time-out (0 means 3000); the library itself waits
 * up to 1 s for the server's write result.
 * 20000: written (or no result within 1 s); 20001: null pData, negative
 * port, lLen below 1; 20002: the result slot was empty; 20003; -1: not sent
 * or refused by the server. When the frame could not be sent, the reason is
 * stored through plSendResult (may be null): 20001 negative lMilliseconds,
 * -1 more than 1024 bytes or no memory, 20002 the pipe write failed. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Write(int32_t lPort, const char *pData,
                                              int32_t lLen,
                                              int32_t lMilliseconds,
                                              int32_t *plSendResult);

#ifdef __cplusplus
}
#endif

#endif /* QERNSMGR_H */
