"""The QERNSMgr client library through ctypes.

A Session starts the library (QERNMGR_Init) and releases it when it is
closed or its ``with`` block ends. Handlers given to on_data() and
on_device_state() run on the library's threads.
"""

import ctypes
import ctypes.util
import glob
import os
import sys
import threading
from collections import namedtuple

__all__ = [
    "Session", "QernError", "Port", "CommandResult", "result_text",
    "is_final_result_line", "load_library",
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
    """A function of the library returned ``code`` instead of success."""

    def __init__(self, code, what, lines=None):
        super().__init__("%s: %s (%d)" % (what, result_text(code), code))
        self.code = code
        self.lines = lines or []


Port = namedtuple("Port", "device path port open")
CommandResult = namedtuple("CommandResult", "lines final ok")

_FINAL_WHOLE = ("OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER",
                "NO DIALTONE")
_FINAL_PREFIXES = ("+CME ERROR:", "+CMS ERROR:", "CONNECT")


def is_final_result_line(line):
    """True for the lines that end a modem's answer to a command."""
    return line in _FINAL_WHOLE or line.startswith(_FINAL_PREFIXES)


class _PortItem(ctypes.Structure):
    _fields_ = [("szItemText", ctypes.c_char * 256),
                ("lValue1", ctypes.c_int32), ("lValue2", ctypes.c_int32)]


class _PortEntry(ctypes.Structure):
    _fields_ = [("szEntryText", ctypes.c_char * 128),
                ("lItemCount", ctypes.c_int32),
                ("items", _PortItem * 16),
                ("abReserved", ctypes.c_ubyte * 128)]


class _PortInfo(ctypes.Structure):
    _fields_ = [("lEntryCount", ctypes.c_int32),
                ("entries", _PortEntry * 64)]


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
            ("QERNMGR_Write", [i32, p, i32, i32, ctypes.POINTER(i32)])):
        function = getattr(lib, name)
        function.argtypes = args
        function.restype = i32
    return lib


class _Collector:
    """Gathers a port's bytes into answer lines for one command()."""

    def __init__(self, echo):
        self.echo = echo
        self.pending = ""
        self.lines = []
        self.final = None
        self.done = threading.Event()

    def add(self, data):
        if self.done.is_set():
            return
        self.pending += data.decode("latin-1")
        while not self.done.is_set():
            ends = [i for i in (self.pending.find("\r"),
                                self.pending.find("\n")) if i >= 0]
            if not ends:
                break
            line, self.pending = (self.pending[:min(ends)],
                                  self.pending[min(ends) + 1:])
            self._take(line)

    def _take(self, line):
        if not line:
            return
        if not self.lines and line == self.echo:
            self.echo = None
            return
        if is_final_result_line(line):
            self.final = line
            self.done.set()
        else:
            self.lines.append(line)


class Session:
    """One use of the library: QERNMGR_Init on creation, QERNMGR_Release
    on close() or at the end of a ``with`` block."""

    def __init__(self, log_dir, library=None):
        self._lib = library if library is not None else load_library()
        self._lock = threading.Lock()
        self._handlers = {}   # port -> handler(bytes)
        self._collectors = {}  # port -> _Collector
        self._thunks = {}     # port -> registered C callback (kept alive)
        self._command_locks = {}
        self._state_handler = None
        self._state_thunk = None
        self._open = False
        self._check(self._lib.QERNMGR_Init(os.fsencode(log_dir)),
                    "QERNMGR_Init")
        self._open = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Releases the library (waits for running handlers)."""
        if self._open:
            self._open = False
            self._lib.QERNMGR_Release()
            with self._lock:
                self._handlers.clear()
                self._collectors.clear()
                self._thunks.clear()
                self._state_handler = None
                self._state_thunk = None

    @staticmethod
    def _check(code, what):
        if code != SUCCESS:
            raise QernError(code, what)

    def ports(self):
        """The devices' ports as a list of Port(device, path, port, open)."""
        info = _PortInfo()
        self._check(self._lib.QERNMGR_EnumeratePortInfo(ctypes.byref(info)),
                    "QERNMGR_EnumeratePortInfo")
        ports = []
        for entry in info.entries[:max(0, min(info.lEntryCount, 64))]:
            device = entry.szEntryText.decode("utf-8", "replace")
            for item in entry.items[:max(0, min(entry.lItemCount, 16))]:
                ports.append(Port(device,
                                  item.szItemText.decode("utf-8", "replace"),
                                  item.lValue1, bool(item.lValue2)))
        return ports

    def state(self, port):
        """PORT_FREE, PORT_NOT_FOUND, PORT_UNAVAILABLE or
        PORT_STATE_TIMEOUT."""
        return self._lib.QERNMGR_GetPortState(port)

    def open(self, port):
        """Opens a port (its data then reaches on_data handlers and
        command())."""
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

    def on_device_state(self, handler):
        """handler(state) gets DEV_STATE_INSERT / DEV_STATE_PULLOUT, on a
        library thread; None removes it."""
        with self._lock:
            self._state_handler = handler
            if self._state_thunk is not None:
                return
            self._state_thunk = _STATE_CALLBACK(self._deliver_state)
            thunk = self._state_thunk
        self._check(self._lib.QERNMGR_RegisterDeviceStateProcessCallback(thunk),
                    "QERNMGR_RegisterDeviceStateProcessCallback")

    def command(self, port, command, timeout=5.0):
        """Writes ``command`` and "\\r" to an open port and returns
        CommandResult(lines, final, ok): the answer's lines up to the final
        result line (OK, ERROR, +CME ERROR: ..., NO CARRIER, ...), without
        the echo. Raises QernError (ERR_TIMEOUT) when none came in time."""
        self._ensure_registered(port)
        with self._lock:
            lock = self._command_locks.setdefault(port, threading.Lock())
        with lock:
            collector = _Collector(command)
            with self._lock:
                self._collectors[port] = collector
            try:
                self.write(port, command + "\r")
                finished = collector.done.wait(timeout)
            finally:
                with self._lock:
                    self._collectors.pop(port, None)
                collector.done.set()
            if not finished:
                raise QernError(ERR_TIMEOUT, "command %r" % command,
                                list(collector.lines))
            return CommandResult(list(collector.lines), collector.final,
                                 collector.final == "OK")

    def _ensure_registered(self, port):
        with self._lock:
            if port in self._thunks:
                return
            thunk = _DATA_CALLBACK(lambda data, length:
                                   self._deliver_data(port, data, length))
            self._thunks[port] = thunk
        code = self._lib.QERNMGR_RegisterCommDataReadCallback(thunk, port)
        if code != SUCCESS:
            with self._lock:
                self._thunks.pop(port, None)
            raise QernError(code, "QERNMGR_RegisterCommDataReadCallback")

    def _deliver_data(self, port, data, length):
        payload = ctypes.string_at(data, length) if length > 0 else b""
        with self._lock:
            handler = self._handlers.get(port)
            collector = self._collectors.get(port)
        if collector is not None:
            collector.add(payload)
        if handler is not None:
            handler(payload)

    def _deliver_state(self, state):
        with self._lock:
            handler = self._state_handler
        if handler is not None:
            handler(state)
