"""The QERNSMgr client library through ctypes.

A Session starts the library (QERNMGR_Init) and lets it go when it is
closed, its ``with`` block ends, it is garbage-collected or the program
exits; the first Session of the process starts the library, the last one
releases it. Handlers given to on_data(), on_unsolicited() and
on_device_state() run on the library's threads; they must not make a
Session, and close() and command() refuse to run in one (InsideHandler).
A Session whose last reference goes inside a handler keeps the library
until the program's exit.

The rules are those of QERNSMgr.hpp: the same port model (Port, the "if"
and "holder" details, the use of a port), the same final results and
unsolicited codes for command(), and failures as exceptions that say why
(NoServer, PortBusy, NoSuchPort, Timeout, Refused, all QernError).
"""

import atexit
import ctypes
import ctypes.util
import glob
import os
import sys
import threading
import time
import weakref
from collections import namedtuple

__all__ = [
    "Session", "QernError", "NoServer", "PortBusy", "NoSuchPort", "Timeout",
    "Refused", "InsideHandler", "Port", "PortList", "CommandResult",
    "result_text", "classify_final_line", "is_final_result_line",
    "is_unsolicited_line", "decode_port_list", "load_library",
]
__version__ = "1.0.0"

SUCCESS = 20000
ERR_PARAM = 20001
ERR_FAILED = 20002
ERR_NOT_INIT = 20003
ERR_NO_MEMORY = 20004
ERR_TIMEOUT = 20005
ERR_TABLE_FULL = 20008
ERR_BAD_FRAME = 20012
ERR_BAD_PORT = 20013
ERR_REQUEST = -1
PORT_FREE = 20050
PORT_NOT_FOUND = 20052
PORT_UNAVAILABLE = 20053
PORT_STATE_TIMEOUT = 20054
DEV_STATE_INSERT = 20200
DEV_STATE_PULLOUT = 20201

# The causes of QERNMGR_GetLastFailure.
WHY_NONE = 0
WHY_NO_SERVER = 1
WHY_HELD_BY_PROGRAM = 2
WHY_OPEN_BY_CLIENT = 3
WHY_NO_SUCH_PORT = 4
WHY_TIMEOUT = 5
WHY_REFUSED = 6
WHY_OTHER = 7

# A port's use (the item's second value).
PORT_USE_FREE = 0
PORT_USE_OPEN_BY_CLIENT = 1
PORT_USE_HELD_BY_PROGRAM = 2

# The texts of QERNMGR_ResultText in QERNSMgr.h.
_RESULT_TEXTS = {
    SUCCESS: "success",
    ERR_PARAM: "invalid argument",
    ERR_FAILED: "operation failed",
    ERR_NOT_INIT: "library not initialised",
    ERR_NO_MEMORY: "out of memory",
    ERR_TIMEOUT: "timed out",
    ERR_TABLE_FULL: "callback table full",
    ERR_BAD_FRAME: "bad frame",
    ERR_BAD_PORT: "port number outside 0..255",
    ERR_REQUEST: "request not sent or refused",
    PORT_FREE: "port free",
    PORT_NOT_FOUND: "port not found",
    PORT_UNAVAILABLE: "port unavailable",
    PORT_STATE_TIMEOUT: "port state timed out",
    DEV_STATE_INSERT: "device inserted",
    DEV_STATE_PULLOUT: "device pulled out",
}


def result_text(code):
    """A short English text for a result code or device state."""
    return _RESULT_TEXTS.get(code, "unknown result")


class QernError(Exception):
    """A function of the library returned ``code`` instead of success;
    ``cause`` (a WHY_ value) and ``text`` are the library's reason."""

    def __init__(self, code, what, lines=None, cause=WHY_NONE, text=""):
        message = "%s: %s (%d)" % (what, result_text(code), code)
        if text:
            message += ": " + text
        super().__init__(message)
        self.code = code
        self.cause = cause
        self.text = text
        self.lines = lines or []


class NoServer(QernError):
    """No comm-manager could be reached; ``text`` says what was tried."""


class PortBusy(QernError):
    """The port is held by another program (``cause`` WHY_HELD_BY_PROGRAM,
    ``text`` names it) or open by another client (WHY_OPEN_BY_CLIENT)."""


class NoSuchPort(QernError):
    """The server knows no such port, or the number is outside 0..255."""


class Timeout(QernError):
    """No answer within the time-out."""


class Refused(QernError):
    """Another refusal of the server; ``text`` is its answer."""


class InsideHandler(RuntimeError):
    """A call that must not be made from a handler (close(), command())."""


_ERRORS_BY_CAUSE = {
    WHY_NO_SERVER: NoServer,
    WHY_HELD_BY_PROGRAM: PortBusy,
    WHY_OPEN_BY_CLIENT: PortBusy,
    WHY_NO_SUCH_PORT: NoSuchPort,
    WHY_TIMEOUT: Timeout,
    WHY_REFUSED: Refused,
}


def _error(code, what, cause=WHY_NONE, text="", lines=None):
    kind = _ERRORS_BY_CAUSE.get(cause)
    if kind is None:
        kind = Timeout if code == ERR_TIMEOUT else QernError
    return kind(code, what, lines, cause, text)


Port = namedtuple("Port", "device path port open use interface holder_pid "
                  "holder_name")
Port.__doc__ = """One port of the list. ``open`` is true only while a client
of the server has it open (use 1); ``use`` is the server's value
(PORT_USE_...); ``interface`` two hex digits or ""; ``holder_pid`` and
``holder_name`` the program holding it, when the server names one."""
PortList = namedtuple("PortList", "ports entry_count entries_shown "
                      "items_not_shown cut cut_devices cut_ports")
CommandResult = namedtuple("CommandResult", "lines final ok")

# ---- The lines of an AT answer: the rules of QERNSMgr.hpp ----------------

_FINAL_ERRORS = ("ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE")
_UNSOLICITED_PREFIXES = ("+CREG:", "+CGREG:", "+CEREG:", "+CMTI:", "+CLIP:",
                         "+CUSD:")
_BLANKS = " \t"


def classify_final_line(line):
    """"success" (OK, CONNECT, CONNECT <text>), "error" (ERROR, +CME ERROR:
    ..., +CMS ERROR: ..., NO CARRIER, BUSY, NO ANSWER, NO DIALTONE) or None
    for any other line; blanks around the line are ignored."""
    text = line.strip(_BLANKS)
    if text in ("OK", "CONNECT") or text.startswith("CONNECT "):
        return "success"
    if text in _FINAL_ERRORS or text.startswith(("+CME ERROR:",
                                                 "+CMS ERROR:")):
        return "error"
    return None


def is_final_result_line(line):
    """True for the lines that end a modem's answer to a command."""
    return classify_final_line(line) is not None


def is_unsolicited_line(line, command):
    """True when ``line``, arriving while ``command`` runs, is an
    unsolicited result code: RING; +CREG:, +CGREG:, +CEREG:, +CMTI:, +CLIP:,
    +CUSD: unless the command names that code; NO CARRIER unless the
    command starts or resumes a call (ATD, ATA, ATO)."""
    text = line.strip(_BLANKS).upper()
    if text == "RING":
        return True
    asked = command.strip(_BLANKS).upper()
    if text == "NO CARRIER":
        return not asked.startswith(("ATD", "ATA", "ATO"))
    for prefix in _UNSOLICITED_PREFIXES:
        if text.startswith(prefix):
            return prefix[:-1] not in asked
    return False


class _AnswerParser:
    """One command's answer: lines split at CR or LF, empty lines and the
    echo dropped, unsolicited codes handed back, ended by a final result."""

    def __init__(self, command):
        self.command = command
        self.partial = ""
        self.lines = []
        self.final = ""
        self.echo_seen = False
        self.finished = False

    def add(self, data):
        """Takes bytes; returns the unsolicited lines found in them."""
        unsolicited = []
        for char in data.decode("latin-1"):
            if char not in "\r\n":
                self.partial += char
                continue
            line, self.partial = self.partial, ""
            if line and not self.finished:
                self._take(line, unsolicited)
        return unsolicited

    def _take(self, line, unsolicited):
        if (not self.echo_seen and not self.lines and
                line.strip(_BLANKS).upper() ==
                self.command.strip(_BLANKS).upper()):
            self.echo_seen = True
        elif is_unsolicited_line(line, self.command):
            unsolicited.append(line)
        elif is_final_result_line(line):
            self.final = line.strip(_BLANKS)
            self.finished = True
        else:
            self.lines.append(line)


# ---- The port list ------------------------------------------------------

# The texts as bytes: details follow the first NUL.
class _PortItem(ctypes.Structure):
    _fields_ = [("szItemText", ctypes.c_ubyte * 256),
                ("lValue1", ctypes.c_int32), ("lValue2", ctypes.c_int32)]


class _PortEntry(ctypes.Structure):
    _fields_ = [("szEntryText", ctypes.c_ubyte * 128),
                ("lItemCount", ctypes.c_int32),
                ("items", _PortItem * 16),
                ("abReserved", ctypes.c_ubyte * 128)]


class _PortInfo(ctypes.Structure):
    _fields_ = [("lEntryCount", ctypes.c_int32),
                ("entries", _PortEntry * 64)]


def _split_details(field):
    """The text up to the first NUL and its "key=value" details."""
    parts = bytes(field).split(b"\0")
    details = {}
    # The last part is what follows the last NUL: cut off, or padding.
    for part in parts[1:-1]:
        if not part:
            break
        key, equals, value = part.partition(b"=")
        if equals and key:
            details.setdefault(key.decode("utf-8", "replace"),
                               value.decode("utf-8", "replace"))
    return parts[0].decode("utf-8", "replace"), details


_HEX = "0123456789abcdefABCDEF"


def _is_interface(text):
    return len(text) == 2 and all(c in _HEX for c in text)


def _interface_from_path(path):
    at = path.rfind("-if")
    while at >= 0:
        digits, after = path[at + 3:at + 5], at + 5
        if _is_interface(digits) and (after >= len(path) or
                                      path[after] not in _HEX):
            return digits
        at = path.rfind("-if", 0, at) if at > 0 else -1
    return ""


def _small_decimal(text):
    if not text or len(text) > 9 or not all("0" <= c <= "9" for c in text):
        return -1
    return int(text)


def _decode_port(item, device):
    path, details = _split_details(item.szItemText)
    interface = details.get("if", "")
    if not _is_interface(interface):
        interface = _interface_from_path(path)
    pid_text, _, name = details.get("holder", "").partition(" ")
    pid = _small_decimal(pid_text)
    return Port(device, path, item.lValue1,
                item.lValue2 == PORT_USE_OPEN_BY_CLIENT, item.lValue2,
                interface, pid if pid > 0 else 0, name if pid > 0 else "")


def decode_port_list(info):
    """The PortList of a QERN_PORT_INFO record (the rules of
    qernsmgr::DecodePortList)."""
    ports, shown, not_shown = [], 0, 0
    cut = None
    for index in range(max(0, min(info.lEntryCount, 64))):
        entry = info.entries[index]
        device, details = _split_details(entry.szEntryText)
        if index == 0:
            devices, _, count = details.get("cut", "").partition(",")
            if _ and _small_decimal(devices) >= 0 and _small_decimal(count) >= 0:
                cut = (int(devices), int(count))
        shown += 1
        not_shown += max(0, entry.lItemCount - 16)
        for item in entry.items[:max(0, min(entry.lItemCount, 16))]:
            ports.append(_decode_port(item, device))
    return PortList(ports, info.lEntryCount, shown, not_shown, cut is not None,
                    cut[0] if cut else 0, cut[1] if cut else 0)


# ---- Loading -----------------------------------------------------------

# The callback types are cdecl on every platform.
_DATA_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_char),
                                  ctypes.c_int32)
_STATE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32)

_LIBRARY_NAME = "QERNSMgr.dll" if sys.platform == "win32" else "libQERNSMgr.so.1"


def _installed_library():
    """The library of the prefix this package was installed into."""
    here = os.path.dirname(os.path.abspath(__file__))
    for _ in range(6):
        for pattern in (_LIBRARY_NAME, os.path.join("lib", _LIBRARY_NAME),
                        os.path.join("lib", "*", _LIBRARY_NAME),
                        os.path.join("bin", _LIBRARY_NAME)):
            found = sorted(glob.glob(os.path.join(here, pattern)))
            if found:
                return found[0]
        here = os.path.dirname(here)
    return None


def load_library(path=None):
    """Loads the library: ``path``, $QERNSMGR_LIBRARY, the installed copy
    beside this package, or the system's search path, in that order."""
    path = (path or os.environ.get("QERNSMGR_LIBRARY") or _installed_library()
            or ctypes.util.find_library("QERNSMgr") or _LIBRARY_NAME)
    lib = ctypes.CDLL(path)
    i32, p = ctypes.c_int32, ctypes.c_char_p
    for name, args in (
            ("QERNMGR_Init", [p]), ("QERNMGR_Release", []),
            ("QERNMGR_RegisterCommDataReadCallback", [_DATA_CALLBACK, i32]),
            ("QERNMGR_UnRegisterCommDataReadCallback", [_DATA_CALLBACK, i32]),
            ("QERNMGR_RegisterDeviceStateProcessCallback", [_STATE_CALLBACK]),
            ("QERNMGR_UnRegisterDeviceStateProcessCallback",
             [_STATE_CALLBACK]),
            ("QERNMGR_EnumeratePortInfo", [ctypes.POINTER(_PortInfo)]),
            ("QERNMGR_GetPortState", [i32]), ("QERNMGR_Open", [i32]),
            ("QERNMGR_Close", [i32]),
            ("QERNMGR_Write", [i32, p, i32, i32, ctypes.POINTER(i32)]),
            ("QERNMGR_GetLastFailure", [ctypes.c_char_p, i32])):
        function = getattr(lib, name)
        function.argtypes = args
        function.restype = i32
    return lib


def _last_failure(lib):
    """(cause, text) of the calling thread's last call."""
    text = ctypes.create_string_buffer(1024)
    cause = lib.QERNMGR_GetLastFailure(text, len(text))
    return cause, text.value.decode("utf-8", "replace")


# ---- The library's lifetime ---------------------------------------------

class _Lifetime:
    """One library per process: the Sessions that use it, the C callbacks
    the library may still call (kept until Release has returned) and the
    writes of command() still inside QERNMGR_Write."""

    def __init__(self):
        self.lock = threading.Lock()
        self.writes_done = threading.Condition(self.lock)
        self.sessions = 0
        self.pending_writes = 0
        self.keep = []      # C callbacks no Session uses any more
        self.library = None  # the library to release at exit, if any
        self.live = weakref.WeakSet()


_LIFETIME = _Lifetime()
_HANDLER = threading.local()  # .depth > 0 inside a handler


def _inside_handler():
    return getattr(_HANDLER, "depth", 0) > 0


def _release_locked(lib):
    """Releases the library once no write is on its way (lock held)."""
    _LIFETIME.writes_done.wait_for(lambda: _LIFETIME.pending_writes == 0)
    lib.QERNMGR_Release()
    _LIFETIME.keep.clear()
    _LIFETIME.library = None


@atexit.register
def _release_at_exit():
    """Closes what the program left open, before the interpreter goes."""
    for session in list(_LIFETIME.live):
        try:
            session.close()
        except InsideHandler:
            pass
    with _LIFETIME.lock:
        if _LIFETIME.library is not None:
            _release_locked(_LIFETIME.library)


class Session:
    """One use of the library: QERNMGR_Init on creation, QERNMGR_Release
    when the last Session of the process is closed (close(), the end of a
    ``with`` block, garbage collection, or the program's exit)."""

    def __init__(self, log_dir, library=None):
        self._open = False
        self._lib = library if library is not None else load_library()
        self._lock = threading.Lock()
        self._handlers = {}     # port -> handler(bytes)
        self._unsolicited = {}  # port -> handler(str)
        self._calls = {}        # port -> _AnswerParser of command()
        self._changed = threading.Condition(self._lock)
        self._thunks = {}       # port -> registered C callback
        self._command_locks = {}
        self._state_handler = None
        self._state_thunk = None
        with _LIFETIME.lock:
            code = self._lib.QERNMGR_Init(os.fsencode(log_dir))
            if code != SUCCESS:
                raise _error(code, "QERNMGR_Init",
                             *_last_failure(self._lib))
            _LIFETIME.sessions += 1
            _LIFETIME.library = self._lib
            _LIFETIME.live.add(self)
            self._open = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        if not getattr(self, "_open", False):
            return
        if _inside_handler():
            # The library cannot be released from its own thread: its
            # callbacks stay alive and the release happens at exit.
            with _LIFETIME.lock:
                _LIFETIME.keep.extend(self._thunks.values())
                if self._state_thunk is not None:
                    _LIFETIME.keep.append(self._state_thunk)
            return
        self.close()

    def close(self):
        """Stops this Session's handlers; the last Session also releases
        the library (which waits for running handlers). Raises
        InsideHandler when called from a handler."""
        if _inside_handler():
            raise InsideHandler(
                "close() cannot be called from a handler: the library "
                "would wait for the handler's own thread; close the "
                "session from another thread")
        with _LIFETIME.lock:
            if not self._open:
                return
            self._open = False
            _LIFETIME.live.discard(self)
            with self._lock:
                thunks = list(self._thunks.items())
                state_thunk = self._state_thunk
            # Unregistering waits for a running callback: afterwards the
            # library calls none of them, but they are kept until Release.
            for port, thunk in thunks:
                self._lib.QERNMGR_UnRegisterCommDataReadCallback(thunk, port)
                _LIFETIME.keep.append(thunk)
            if state_thunk is not None:
                self._lib.QERNMGR_UnRegisterDeviceStateProcessCallback(
                    state_thunk)
                _LIFETIME.keep.append(state_thunk)
            _LIFETIME.sessions -= 1
            if _LIFETIME.sessions == 0:
                _release_locked(self._lib)
        with self._lock:
            self._handlers.clear()
            self._unsolicited.clear()
            self._calls.clear()
            self._thunks.clear()
            self._state_handler = None
            self._state_thunk = None

    def _check(self, code, what, success=SUCCESS):
        if code != success:
            raise _error(code, what, *_last_failure(self._lib))

    def port_list(self):
        """The PortList: the ports and what the list left out."""
        info = _PortInfo()
        self._check(self._lib.QERNMGR_EnumeratePortInfo(ctypes.byref(info)),
                    "QERNMGR_EnumeratePortInfo")
        return decode_port_list(info)

    def ports(self):
        """The devices' ports as a list of Port."""
        return self.port_list().ports

    def state(self, port):
        """PORT_FREE, PORT_NOT_FOUND, PORT_UNAVAILABLE or
        PORT_STATE_TIMEOUT (or ERR_PARAM, ERR_BAD_PORT)."""
        return self._lib.QERNMGR_GetPortState(port)

    def state_why(self, port):
        """(state, cause, text): state() and why it is not PORT_FREE."""
        state = self._lib.QERNMGR_GetPortState(port)
        return (state,) + _last_failure(self._lib)

    def open(self, port):
        """Opens a port (its data then reaches on_data handlers and
        command()). Raises PortBusy, NoSuchPort, NoServer, Timeout, ..."""
        self._ensure_registered(port)
        self._check(self._lib.QERNMGR_Open(port), "QERNMGR_Open")

    def close_port(self, port):
        """Closes a port that open() opened."""
        self._check(self._lib.QERNMGR_Close(port), "QERNMGR_Close")

    def write(self, port, data, timeout_ms=0):
        """Writes bytes (or text, as Latin-1) to an open port as they are."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        self._check(self._lib.QERNMGR_Write(port, data, len(data), timeout_ms,
                                            None), "QERNMGR_Write")

    def on_data(self, port, handler):
        """handler(bytes) gets the port's data, on a library thread; None
        removes it."""
        self._ensure_registered(port)
        with self._lock:
            self._handlers[port] = handler

    def on_unsolicited(self, port, handler):
        """handler(line) gets the unsolicited result codes that arrive on
        the port while command() runs (see is_unsolicited_line); None
        removes it."""
        self._ensure_registered(port)
        with self._lock:
            self._unsolicited[port] = handler

    def on_device_state(self, handler):
        """handler(state) gets DEV_STATE_INSERT / DEV_STATE_PULLOUT, on a
        library thread; None removes it."""
        with self._lock:
            self._state_handler = handler
            if self._state_thunk is not None:
                return
            weak = weakref.ref(self)
            self._state_thunk = _STATE_CALLBACK(
                lambda state: _deliver(weak, "_deliver_state", state))
            thunk = self._state_thunk
        self._check(self._lib.QERNMGR_RegisterDeviceStateProcessCallback(thunk),
                    "QERNMGR_RegisterDeviceStateProcessCallback")

    def command(self, port, command, timeout=5.0):
        """Writes ``command`` and "\\r" to an open port and returns
        CommandResult(lines, final, ok), with the rules of QERNSMgr.hpp's
        Session::Command(): the rest of an earlier timed-out command is
        dropped first (up to its final result, or 100 ms of quiet); the
        echo and empty lines are dropped; unsolicited codes go to the
        on_unsolicited handler; the answer ends at a final result; the
        time-out bounds the whole call. Raises Timeout when no final
        result came in time, the write's error when it was not sent."""
        if _inside_handler():
            raise InsideHandler("command() cannot be called from a handler")
        deadline = time.monotonic() + timeout
        self._ensure_registered(port)
        with self._lock:
            lock = self._command_locks.setdefault(port, threading.Lock())
        if not lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
            raise self._timed_out(command, timeout, [])
        try:
            return self._run_command(port, command, deadline, timeout)
        finally:
            lock.release()

    @staticmethod
    def _timed_out(command, timeout, lines):
        return Timeout(ERR_TIMEOUT, "command %r" % command, lines, WHY_TIMEOUT,
                       "no final result within %d ms" % round(timeout * 1000))

    def _run_command(self, port, command, deadline, timeout):
        with self._lock:
            earlier = self._calls.get(port)
            if earlier is not None:
                self._drain(earlier, deadline)
            parser = _AnswerParser(command)
            self._calls[port] = parser
        write = self._start_write(port, command + "\r")
        with self._lock:
            self._changed.wait_for(
                lambda: parser.finished or (write["done"] and
                                            write["code"] != SUCCESS),
                max(0.0, deadline - time.monotonic()))
            lines, final = list(parser.lines), parser.final
            if write["done"] and write["code"] != SUCCESS:
                self._calls.pop(port, None)
                raise _error(write["code"], "QERNMGR_Write", write["cause"],
                             write["text"])
            if not parser.finished:
                raise self._timed_out(command, timeout, lines)  # stays: drained
            self._calls.pop(port, None)
        return CommandResult(lines, final,
                             classify_final_line(final) == "success")

    def _drain(self, earlier, deadline):
        """Waits (lock held) until the earlier answer ended, the port was
        quiet for 100 ms, or the deadline."""
        while not earlier.finished:
            wait = min(0.1, deadline - time.monotonic())
            if wait <= 0 or not self._changed.wait(wait):
                return

    def _start_write(self, port, line):
        """Writes on a thread of its own, so that the time-out also bounds
        a write whose result is slow; the last Session waits for it."""
        write = {"done": False, "code": SUCCESS, "cause": WHY_NONE,
                 "text": ""}
        data = line.encode("latin-1")
        lib = self._lib
        with _LIFETIME.lock:
            _LIFETIME.pending_writes += 1

        def run():
            try:
                code = lib.QERNMGR_Write(port, data, len(data), 0, None)
                cause, text = (_last_failure(lib) if code != SUCCESS
                               else (WHY_NONE, ""))
                with self._lock:
                    write.update(done=True, code=code, cause=cause, text=text)
                    self._changed.notify_all()
            finally:
                with _LIFETIME.lock:
                    _LIFETIME.pending_writes -= 1
                    _LIFETIME.writes_done.notify_all()

        threading.Thread(target=run, daemon=True).start()
        return write

    def _ensure_registered(self, port):
        with self._lock:
            if port in self._thunks:
                return
            weak = weakref.ref(self)
            thunk = _DATA_CALLBACK(lambda data, length: _deliver(
                weak, "_deliver_data", port, data, length))
            self._thunks[port] = thunk
        code = self._lib.QERNMGR_RegisterCommDataReadCallback(thunk, port)
        if code != SUCCESS:
            with self._lock:
                self._thunks.pop(port, None)
            raise _error(code, "QERNMGR_RegisterCommDataReadCallback",
                         *_last_failure(self._lib))

    def _deliver_data(self, port, data, length):
        payload = ctypes.string_at(data, length) if length > 0 else b""
        with self._lock:
            handler = self._handlers.get(port)
            on_unsolicited = self._unsolicited.get(port)
            parser = self._calls.get(port)
            unsolicited = parser.add(payload) if parser is not None else []
            self._changed.notify_all()
        if handler is not None:
            handler(payload)
        if on_unsolicited is not None:
            for line in unsolicited:
                on_unsolicited(line)

    def _deliver_state(self, state):
        with self._lock:
            handler = self._state_handler
        if handler is not None:
            handler(state)


def _deliver(weak, method, *args):
    """The body of every C callback: marks the thread as inside a handler,
    and keeps an exception from crossing into the library's frames."""
    _HANDLER.depth = getattr(_HANDLER, "depth", 0) + 1
    session = None
    try:
        session = weak()
        if session is not None:
            getattr(session, method)(*args)
    except BaseException:  # reported, never passed into the library
        sys.excepthook(*sys.exc_info())
    finally:
        # Dropped while still marked: a Session whose last reference goes
        # here is ended as from a handler (its callbacks kept alive).
        session = None
        _HANDLER.depth -= 1
