#!/usr/bin/env python3
"""AT/OK exchanges through a tty with pyserial, checked in order.

Usage: pyserial_exchanges.py TTY COUNT

Sends COUNT commands in batches of ten without waiting between them (each
"AT&C<n>", answered OK), then reads the answers. The modem echoes each
command, so every answer names its command: a lost, doubled or reordered
exchange shows. Prints "N exchanges in order" and exits 0, or names the
first wrong answer and exits 1.
"""
import sys

import serial

BATCH = 10


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    port = serial.Serial(path, 115200, timeout=5)
    port.reset_input_buffer()
    port.write(b"ATE1\r")
    if not port.read_until(b"OK\r\n").endswith(b"OK\r\n"):
        print("no answer to ATE1")
        return 1
    done = 0
    while done < count:
        batch = range(done, min(done + BATCH, count))
        port.write(b"".join(b"AT&C%d\r" % n for n in batch))
        for n in batch:
            want = b"AT&C%d\r\r\nOK\r\n" % n
            got = port.read_until(b"OK\r\n")
            if got != want:
                print("exchange %d: wanted %r, got %r" % (n, want, got))
                return 1
        done += len(batch)
    print("%d exchanges in order" % done)
    return 0


if __name__ == "__main__":
    sys.exit(main())
