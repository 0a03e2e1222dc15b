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
 *   its time-out, see the functions). A request or write takes only the
 *   server's answer for its own port (QERNMGR_EnumeratePortInfo: any);
 *   answers for other ports that come while it waits are logged and
 *   dropped, and it goes on waiting. QERNMGR_GetLastFailure() may be called
 *   at any time, also before QERNMGR_Init().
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
 *   A message from the server longer than 10240 bytes is skipped with a
 *   log line; the connection stays and what follows it is read (on both
 *   platforms: the Linux socket drops the rest of such a message, the
 *   Windows pipe keeps it and the library reads and discards it).
 *   A callback runs while the lock of its table is held: registering or
 *   unregistering from another thread waits until the running callbacks
 *   have returned.
 *   A busy callback does not stop reading: answers to requests are taken
 *   as they arrive, and up to 1024 received messages wait for dispatch
 *   behind it. At that bound the library stops reading from the pipe until
 *   the callback returns (answers behind it then wait as well).
 *   From inside a callback the application may:
 *     - register or unregister callbacks (of either table);
 *     - call the request and write functions, which get their answers
 *       (also from the QERNMGR_DEV_STATE_INSERT of a new connection:
 *       reading restarts before that notice is dispatched);
 *     - call QERNMGR_Init (it returns QERNMGR_SUCCESS, nothing changes).
 *   QERNMGR_Release called from a callback would wait for its own thread:
 *   it returns QERNMGR_ERR_FAILED at once, writes a log line and releases
 *   nothing. Data passed to a callback belongs to the library and is valid
 *   only during the call.
 *   A callback must not throw: no exception can cross a C boundary into
 *   another module. The application and the library are separate modules
 *   (on Windows each has its own unwinder, and an MSVC application's
 *   exceptions are SEH), so an exception leaving a callback may end the
 *   process ("terminate called ...") before the library sees it. Catch
 *   everything inside the callback (QERNSMgr.hpp does so around its
 *   handlers). Where the library can still catch one (it is linked into
 *   the same module), it logs it (one line per throwing call) and goes on.
 *   QERNMGR_Release waits for callbacks that are running to return (it
 *   never frees what a library thread still uses), so a callback that does
 *   not return also keeps QERNMGR_Release from returning.
 *
 * Log
 *   Each library thread, and each application thread inside a function of
 *   this library, collects its lines of QERNSMgr.log and writes them
 *   before it calls a callback, before it waits, when the function returns
 *   and when the thread ends: every line logged before a callback is in
 *   the file when the callback runs. One thread's lines keep their order;
 *   lines of different threads interleave by batch, not by line. Data
 *   shown in the log has its control characters escaped (\r, \n, \xNN).
 *   Past 8 MB the file moves to QERNSMgr.log.1 and starts afresh (a
 *   device or FIFO at the log's name is written to, never moved). A
 *   symbolic link at the log's name is not followed: QERNMGR_Init fails.
 */
#ifndef QERNSMGR_H
#define QERNSMGR_H

#include <stdint.h>

#include "QERNSMgrVersion.h"

/** @file QERNSMgr.h
 * @brief Client library for the AT-command ports of attached devices.
 *
 * An application calls QERNMGR_Init() once, registers its callbacks, lists
 * the ports with QERNMGR_EnumeratePortInfo(), opens one with QERNMGR_Open(),
 * writes AT commands with QERNMGR_Write() and receives the device's answers
 * in its #PFN_COMMDATAREAD callback; QERNMGR_Release() ends the session.
 *
 * Callbacks run on the library's threads, never on the application's: data
 * callbacks on a reader thread, device-state callbacks on a reader thread
 * or on the reconnect thread. Each function says which calls are allowed
 * from a callback; QERNMGR_Release() never is. The comment at the top of
 * this header holds the whole threading contract.
 *
 * Version: #QERNMGR_VERSION_STRING (QERNSMgrVersion.h).
 */

/* Calling convention and export macro: defined here and nowhere else. */
/* QERNSMGR_BUILDING: compiling the library itself. QERNSMGR_STATIC: an
 * application (or test) linking the library's objects statically. */
#if defined(_WIN32)
/** The calling convention of the functions and callbacks (cdecl). */
#define QERNMGR_CALL __cdecl
#if defined(QERNSMGR_BUILDING)
/** Marks the exported functions. */
#define QERNMGR_API __declspec(dllexport)
#elif defined(QERNSMGR_STATIC)
/** Marks the exported functions. */
#define QERNMGR_API
#else
/** Marks the exported functions. */
#define QERNMGR_API __declspec(dllimport)
#endif
#else
/** The calling convention of the functions and callbacks (cdecl). */
#define QERNMGR_CALL
#if defined(QERNSMGR_BUILDING)
/** Marks the exported functions. */
#define QERNMGR_API __attribute__((visibility("default")))
#else
/** Marks the exported functions. */
#define QERNMGR_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name Result codes
 * Every function returns one of these (signed 32-bit); each function says
 * which. QERNMGR_ResultText() gives a short English text for any of them.
 * @{ */

/** The operation succeeded. */
#define QERNMGR_SUCCESS 20000
/** An argument is invalid: null pointer, negative port, length below 1; for
 * QERNMGR_Init() also an empty or non-existent log directory. Checked before
 * the initialisation test, so it is returned also before QERNMGR_Init(). */
#define QERNMGR_ERR_PARAM 20001
/** The operation failed: the log file cannot be opened, the library cannot
 * be started, a frame cannot be sent, or the server's answer is missing or
 * negative. */
#define QERNMGR_ERR_FAILED 20002
/** The library is not initialised (QERNMGR_Init() has not succeeded, or
 * QERNMGR_Release() was called). */
#define QERNMGR_ERR_NOT_INIT 20003
/** Internal to the frame parser; no function returns it. */
#define QERNMGR_ERR_NO_MEMORY 20004
/** No fitting answer arrived within the request's time-out. */
#define QERNMGR_ERR_TIMEOUT 20005
/** All 100 slots of a callback table are in use. */
#define QERNMGR_ERR_TABLE_FULL 20008
/** Internal to the frame parser; no function returns it. */
#define QERNMGR_ERR_BAD_FRAME 20012
/** A port number outside 0..255 (and not negative): refused at once by
 * QERNMGR_GetPortState(), QERNMGR_Open(), QERNMGR_Close() and
 * QERNMGR_Write(); no request is sent. */
#define QERNMGR_ERR_BAD_PORT 20013
/** The request could not be built or sent; for QERNMGR_Write() also: the
 * server refused the write. */
#define QERNMGR_ERR_REQUEST (-1)

/** QERNMGR_GetPortState(): the port is free. */
#define QERNMGR_PORT_FREE 20050
/** QERNMGR_GetPortState(): the server does not know the port. */
#define QERNMGR_PORT_NOT_FOUND 20052
/** QERNMGR_GetPortState(): any other answer (the port is in use), or the
 * request could not be sent or got no answer. */
#define QERNMGR_PORT_UNAVAILABLE 20053
/** QERNMGR_GetPortState(): no answer for this port within the time-out. */
#define QERNMGR_PORT_STATE_TIMEOUT 20054
/** @} */

/** @name Device states
 * Values passed to #PFN_DEVSTATEPROCESS callbacks.
 * @{ */
/** A device is present, or the connection to the server is back. */
#define QERNMGR_DEV_STATE_INSERT 20200
/** A device is gone, or the connection to the server is lost. */
#define QERNMGR_DEV_STATE_PULLOUT 20201
/** @} */

/* C89 has no inline; every compiler this header supports has a spelling. */
#if defined(__cplusplus) || \
    (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
/** How this header spells inline for the compiler in use. */
#define QERNMGR_INLINE inline
#elif defined(_MSC_VER)
/** How this header spells inline for the compiler in use. */
#define QERNMGR_INLINE __inline
#elif defined(__GNUC__)
/** How this header spells inline for the compiler in use. */
#define QERNMGR_INLINE __inline__
#else
/** How this header spells inline for the compiler in use. */
#define QERNMGR_INLINE
#endif

/** A short English text for a result code or device state ("success",
 * "timed out", ...); "unknown result" for any other value. Defined in this
 * header: it is not exported by the library.
 * @param lResult a value returned by a function of this library, or a
 *        device state.
 * @return a static text, never null. */
static QERNMGR_INLINE const char* QERNMGR_ResultText(int lResult) {
  switch (lResult) {
    case QERNMGR_SUCCESS:
      return "success";
    case QERNMGR_ERR_PARAM:
      return "invalid argument";
    case QERNMGR_ERR_FAILED:
      return "operation failed";
    case QERNMGR_ERR_NOT_INIT:
      return "library not initialised";
    case QERNMGR_ERR_NO_MEMORY:
      return "out of memory";
    case QERNMGR_ERR_TIMEOUT:
      return "timed out";
    case QERNMGR_ERR_TABLE_FULL:
      return "callback table full";
    case QERNMGR_ERR_BAD_FRAME:
      return "bad frame";
    case QERNMGR_ERR_BAD_PORT:
      return "port number outside 0..255";
    case QERNMGR_ERR_REQUEST:
      return "request not sent or refused";
    case QERNMGR_PORT_FREE:
      return "port free";
    case QERNMGR_PORT_NOT_FOUND:
      return "port not found";
    case QERNMGR_PORT_UNAVAILABLE:
      return "port unavailable";
    case QERNMGR_PORT_STATE_TIMEOUT:
      return "port state timed out";
    case QERNMGR_DEV_STATE_INSERT:
      return "device inserted";
    case QERNMGR_DEV_STATE_PULLOUT:
      return "device pulled out";
    default:
      return "unknown result";
  }
}

/* ---- Callback types ---------------------------------------------------- */

/** Data read from one port: @p lLen bytes followed by one zero byte that is
 * not counted. The port is not passed: register one callback per port to
 * tell them apart.
 *
 * The bytes are passed as the server read them from the device: one modem
 * answer (for example "\r\n+CSQ: 20,99\r\n\r\nOK\r\n") can arrive split over
 * several calls, and one call can carry several lines. Collect the bytes
 * and split them into lines yourself (the C++ and Python bindings do).
 *
 * Runs on a reader thread of the library, never on the application's
 * calling thread, with the data table's lock held. The data belongs to the
 * library and is valid only during the call. See
 * QERNMGR_RegisterCommDataReadCallback() for what may be called from it. */
typedef void(QERNMGR_CALL* PFN_COMMDATAREAD)(const char* pData, int32_t lLen);

/** A device or connection state change: #QERNMGR_DEV_STATE_INSERT or
 * #QERNMGR_DEV_STATE_PULLOUT. Runs on a reader thread (the server's notices)
 * or on the reconnect thread (connection lost or back), with the
 * device-state table's lock held. See
 * QERNMGR_RegisterDeviceStateProcessCallback(). */
typedef void(QERNMGR_CALL* PFN_DEVSTATEPROCESS)(int32_t lState);

/* ---- Port list (QERNMGR_EnumeratePortInfo) ----------------------------- */

/** @name Port list limits
 * @{ */
#define QERN_PORT_MAX_ENTRIES 64     /**< devices in a QERN_PORT_INFO */
#define QERN_PORT_MAX_ITEMS 16       /**< ports of one QERN_PORT_ENTRY */
#define QERN_PORT_ENTRY_TEXT_LEN 128 /**< bytes of a device's text */
#define QERN_PORT_ITEM_TEXT_LEN 256  /**< bytes of a port's text */
/** @} */

/** One interface (port) of a device. 264 bytes. */
typedef struct QERN_PORT_ITEM {
  /** The item's text (for the Linux daemon: the tty path); zero-terminated
   * only when shorter than 256 bytes. */
  char szItemText[QERN_PORT_ITEM_TEXT_LEN];
  int32_t lValue1; /**< the port number used with the other functions */
  int32_t lValue2; /**< server-defined (Linux daemon: 1 while open, else 0) */
} QERN_PORT_ITEM;

/** One device. 4484 bytes. */
typedef struct QERN_PORT_ENTRY {
  /** The device's text; zero-terminated only when shorter than 128 bytes. */
  char szEntryText[QERN_PORT_ENTRY_TEXT_LEN];
  /** Item count as the server sent it: read min(lItemCount, 16) items. */
  int32_t lItemCount;
  QERN_PORT_ITEM items[QERN_PORT_MAX_ITEMS]; /**< the device's ports */
  unsigned char abReserved[128];             /**< always zero */
} QERN_PORT_ENTRY;

/** The whole list. 286,980 bytes: allocate it, do not put it on a small
 * stack. */
typedef struct QERN_PORT_INFO {
  /** Entry count as the server sent it: read min(lEntryCount, 64) entries. */
  int32_t lEntryCount;
  QERN_PORT_ENTRY entries[QERN_PORT_MAX_ENTRIES]; /**< the devices */
} QERN_PORT_INFO;

/* ---- Functions --------------------------------------------------------- */

/** Starts the library: opens <tt>pLogPath/QERNSMgr.log</tt>, connects to the
 * server and starts the library's threads (four readers, one reconnect
 * thread). A missing server is not an error: the library reconnects about
 * once a second and reports the connection through the device-state
 * callbacks.
 *
 * Must not run concurrently with any other function of this library.
 *
 * @param pLogPath an existing directory for QERNSMgr.log.
 * @retval QERNMGR_SUCCESS started; also when the server is not running and
 *         when already initialised (the log may move; nothing else changes).
 * @retval QERNMGR_ERR_PARAM null, empty or non-existent directory (a message
 *         is printed on standard output).
 * @retval QERNMGR_ERR_FAILED the log cannot be opened (also when its name is
 *         a symbolic link, which is not followed; a message is printed on
 *         standard output), or the library cannot start its threads. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Init(const char* pLogPath);

/** Stops the library: says goodbye to the server, waits for running
 * callbacks to return, stops every library thread and closes the pipe.
 * Registrations do not survive it. The log stays open.
 *
 * Must not run concurrently with any other function of this library, and
 * must not be called from a callback.
 *
 * @retval QERNMGR_SUCCESS stopped, or was not initialised.
 * @retval QERNMGR_ERR_FAILED called from inside a callback: nothing was
 *         released. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Release(void);

/** Registers a data callback for a port. A port may have several callbacks
 * and a callback several ports; registering a pair twice keeps one slot.
 * Register before QERNMGR_Open() to miss nothing.
 *
 * The callback runs on a reader thread of the library while the data
 * table's lock is held: data callbacks never run concurrently, and
 * registering or unregistering from another thread waits until a running
 * callback has returned. From inside it the application may register and
 * unregister callbacks and call the request and write functions; it must
 * not call QERNMGR_Release().
 *
 * @param pfnCommDataRead the callback.
 * @param lPort the port number (QERN_PORT_ITEM::lValue1).
 * @retval QERNMGR_SUCCESS registered (also when already registered).
 * @retval QERNMGR_ERR_PARAM null callback or negative port.
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised.
 * @retval QERNMGR_ERR_TABLE_FULL all 100 slots are in use. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_RegisterCommDataReadCallback(
    PFN_COMMDATAREAD pfnCommDataRead, int32_t lPort);

/** Removes a data callback for a port. Waits while a data callback runs on
 * another thread. May be called from a callback.
 *
 * @param pfnCommDataRead the callback.
 * @param lPort the port it was registered for.
 * @retval QERNMGR_SUCCESS removed, or was not registered.
 * @retval QERNMGR_ERR_PARAM null callback or negative port.
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_UnRegisterCommDataReadCallback(
    PFN_COMMDATAREAD pfnCommDataRead, int32_t lPort);

/** Registers a device-state callback. It is called with
 * #QERNMGR_DEV_STATE_INSERT or #QERNMGR_DEV_STATE_PULLOUT on a reader thread
 * (the server's notices of a device) or on the reconnect thread (the
 * connection to the server lost or back), while the device-state table's
 * lock is held: device-state callbacks never run concurrently. From inside
 * it the same calls are allowed as from a data callback (see
 * QERNMGR_RegisterCommDataReadCallback()); QERNMGR_Release() is not.
 *
 * @param pfnDevStateProcess the callback.
 * @retval QERNMGR_SUCCESS registered (also when already registered).
 * @retval QERNMGR_ERR_PARAM null callback.
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised.
 * @retval QERNMGR_ERR_TABLE_FULL all 100 slots are in use. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_RegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess);

/** Removes a device-state callback. Waits while a device-state callback
 * runs on another thread. May be called from a callback.
 *
 * @param pfnDevStateProcess the callback.
 * @retval QERNMGR_SUCCESS removed, or was not registered.
 * @retval QERNMGR_ERR_PARAM null callback.
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_UnRegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess);

/** Lists the devices and their ports into @p pPortInfo (zeroed first).
 * Waits up to 15 s for the server. Requests and writes are served one at a
 * time; any application thread and any callback may call it.
 *
 * @param pPortInfo the list to fill (286,980 bytes).
 * @retval QERNMGR_SUCCESS filled (with the server unreachable: an empty
 *         list).
 * @retval QERNMGR_ERR_PARAM null pointer.
 * @retval QERNMGR_ERR_FAILED the server reported a failure or sent a
 *         malformed list.
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised.
 * @retval QERNMGR_ERR_TIMEOUT no list within 15 s. */
QERNMGR_API int32_t QERNMGR_CALL
QERNMGR_EnumeratePortInfo(QERN_PORT_INFO* pPortInfo);

/** Asks for a port's state. Waits up to 3 s for the server. Any
 * application thread and any callback may call it.
 *
 * @param lPort the port number.
 * @retval QERNMGR_PORT_FREE the port is free.
 * @retval QERNMGR_PORT_NOT_FOUND the server does not know the port.
 * @retval QERNMGR_PORT_UNAVAILABLE in use, or no answer could be had.
 * @retval QERNMGR_PORT_STATE_TIMEOUT no answer for this port within 3 s.
 * @retval QERNMGR_ERR_PARAM negative port.
 * @retval QERNMGR_ERR_BAD_PORT port above 255 (nothing is sent).
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised.
 * QERNMGR_GetLastFailure() tells why the result is not
 * #QERNMGR_PORT_FREE. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_GetPortState(int32_t lPort);

/** Opens a port for this client; its data then reaches the port's data
 * callbacks. Waits up to 9 s for the server. Any application thread and
 * any callback may call it.
 *
 * @param lPort the port number.
 * @retval QERNMGR_SUCCESS opened.
 * @retval QERNMGR_ERR_PARAM negative port.
 * @retval QERNMGR_ERR_BAD_PORT port above 255 (nothing is sent).
 * @retval QERNMGR_ERR_FAILED the server refused (for example: the port is
 *         in use or unknown; QERNMGR_GetLastFailure() gives its answer), or
 *         no server could be reached.
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised.
 * @retval QERNMGR_ERR_TIMEOUT no answer within 9 s.
 * @retval QERNMGR_ERR_REQUEST the request could not be built. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Open(int32_t lPort);

/** Closes a port. Waits up to 15 s for the server. Any application thread
 * and any callback may call it.
 *
 * @param lPort the port number.
 * @retval QERNMGR_SUCCESS closed.
 * @retval QERNMGR_ERR_PARAM negative port.
 * @retval QERNMGR_ERR_BAD_PORT port above 255 (nothing is sent).
 * @retval QERNMGR_ERR_FAILED the server refused (QERNMGR_GetLastFailure()
 *         gives its answer), or no server could be reached.
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised.
 * @retval QERNMGR_ERR_TIMEOUT no answer within 15 s.
 * @retval QERNMGR_ERR_REQUEST the request could not be built. */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Close(int32_t lPort);

/** Writes @p lLen bytes (1 to 1024) to an open port. The device's answer
 * arrives through the port's data callbacks. The library waits up to 1 s
 * for the server's write result. Any application thread and any callback
 * may call it.
 *
 * @param lPort the port number.
 * @param pData the bytes (an AT command ends in "\r").
 * @param lLen their number, 1 to 1024.
 * @param lMilliseconds travels to the server as the write's time-out (0
 *        means 3000).
 * @param plSendResult may be null; when the frame could not be sent, the
 *        reason is stored through it: #QERNMGR_ERR_PARAM negative
 *        @p lMilliseconds, #QERNMGR_ERR_REQUEST more than 1024 bytes or no
 *        memory, #QERNMGR_ERR_FAILED the pipe write failed.
 * Only a write result for @p lPort is taken while the write waits; results
 * for other ports are logged and dropped. A result that comes after the
 * 1 s wait is dropped by the next write, unless that write is already
 * waiting for a result of the same port: it then takes the late result as
 * its own (the comm-manager of this project always answers within its
 * write time-out, which is shorter than the wait, so only another server
 * can answer that late).
 *
 * @retval QERNMGR_SUCCESS written (or no result within 1 s).
 * @retval QERNMGR_ERR_PARAM null @p pData, negative port, @p lLen below 1.
 * @retval QERNMGR_ERR_BAD_PORT port above 255 (nothing is sent).
 * @retval QERNMGR_ERR_FAILED the result slot was empty.
 * @retval QERNMGR_ERR_NOT_INIT the library is not initialised.
 * @retval QERNMGR_ERR_REQUEST not sent, or refused by the server
 *         (QERNMGR_GetLastFailure() gives the server's answer). */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Write(int32_t lPort, const char* pData,
                                               int32_t lLen,
                                               int32_t lMilliseconds,
                                               int32_t* plSendResult);

/* ---- Why the last call failed ------------------------------------------ */

/** @name Causes returned by QERNMGR_GetLastFailure()
 * @{ */
/** The last call on this thread succeeded (or none yet). */
#define QERNMGR_WHY_NONE 0
/** No server: the text says why (directory, socket, permission, another
 * user's server). */
#define QERNMGR_WHY_NO_SERVER 1
/** The port's tty is held by another program: the text is the server's
 * answer, naming the holder. */
#define QERNMGR_WHY_HELD_BY_PROGRAM 2
/** The port is open by another client of the server. */
#define QERNMGR_WHY_OPEN_BY_CLIENT 3
/** The server does not know the port (or the number is outside 0..255). */
#define QERNMGR_WHY_NO_SUCH_PORT 4
/** No answer within the request's time-out. */
#define QERNMGR_WHY_TIMEOUT 5
/** Another refusal by the server: the text is its answer. */
#define QERNMGR_WHY_REFUSED 6
/** Argument, not initialised, lost connection, ...: the text says which. */
#define QERNMGR_WHY_OTHER 7
/** @} */

/** Why the last call of this library's functions on the calling thread
 * failed. Thread-local; every exported function except this one sets it:
 * a call that succeeds sets #QERNMGR_WHY_NONE and an empty text
 * (QERNMGR_GetPortState(): only #QERNMGR_PORT_FREE counts as success;
 * QERNMGR_Write(): also a write whose result did not come within 1 s;
 * QERNMGR_EnumeratePortInfo(): also the empty list it returns without a
 * server).
 *
 * The texts: for a refusal or a state answer of the server, its answer as
 * received ("FAILED: /dev/ttyUSB2 is held by another program (pid 1234
 * minicom)", "PORTBUSY"); for no server, what was tried and why it failed
 * ("tried /run/qernsmgr/...: Connection refused (nobody listens: ...)"),
 * possibly several lines joined by a line feed; for a time-out, "no answer
 * from the server within N ms"; otherwise a short English text. A text
 * longer than 1023 bytes is cut.
 *
 * Works before QERNMGR_Init() and from callbacks (a callback's calls set
 * the callback thread's own record).
 *
 * @param pText receives at most @p lSize - 1 bytes of the text and a zero
 *        byte; may be null when @p lSize is 0 (or below).
 * @param lSize the size of @p pText in bytes.
 * @return one of the QERNMGR_WHY_ values; the record itself is not changed.
 */
QERNMGR_API int32_t QERNMGR_CALL QERNMGR_GetLastFailure(char* pText,
                                                        int32_t lSize);

#ifdef __cplusplus
}
#endif

#endif /* QERNSMGR_H */
