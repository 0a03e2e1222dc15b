"""A stand-in comm-manager for the Python tests: serves the library's socket
in a private runtime directory and speaks frames as a script tells it.
Frames: a 32-byte little-endian header (port, command type, data type,
size, time stamp as a double of milliseconds, milliseconds, reserved) and
the payload."""

import os
import socket
import struct
import time

PIPE_NAME = "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME"
HEADER = struct.Struct("<iiiidii")
PORT_DATA = 20160
CONTROL = 20162
SEND_RESULT = 20163
DATA_AT = 20151
DATA_CONTROL = 20153


def frame(port, command_type, data_type, payload):
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    # Whole milliseconds, a little behind: never ahead of the client's clock.
    stamp = float(int(time.time() * 1000) - 1)
    return HEADER.pack(port, command_type, data_type, len(payload), stamp, 0,
                       0) + payload


def int32(value):
    return struct.pack("<i", value)


def encode_port_list(entries):
    """The ENUMERATE answer of a table case's entries."""
    out = int32(len(entries))
    for entry in entries:
        text = entry["text"].encode("utf-8")
        items = entry.get("items", [])
        out += int32(len(text)) + text + int32(entry.get("item_count",
                                                         len(items)))
        for item in items:
            path = item["text"].encode("utf-8")
            out += (int32(item["port"]) + int32(len(path)) + path +
                    int32(item["use"]))
    return out


class ScriptedServer:
    def __init__(self, runtime_dir):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(os.path.join(runtime_dir, PIPE_NAME))
        self.listener.listen(4)
        self.client = None

    def accept(self, timeout=5.0):
        self.listener.settimeout(timeout)
        self.client, _ = self.listener.accept()
        self.client.settimeout(timeout)

    def receive(self):
        """(port, command type, payload) of the next message."""
        message = self.client.recv(65536)
        if len(message) < HEADER.size:
            return None
        port, command_type, _, size, _, _, _ = HEADER.unpack_from(message)
        return port, command_type, message[HEADER.size:HEADER.size + size]

    def send(self, data):
        self.client.send(data)

    def close(self):
        for sock in (self.client, self.listener):
            if sock is not None:
                sock.close()
