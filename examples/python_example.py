#!/usr/bin/env python3
"""The qernsmgr Python module in one page.

Usage: python_example.py LOG_DIR [PORT [COMMAND]]
Lists the ports; opens PORT (default: the first one listed), sends COMMAND
(default "ATI"), prints the answer's lines and its final result.
"""
import sys

import qernsmgr

if len(sys.argv) < 2:
    sys.exit("usage: python_example.py LOG_DIR [PORT [COMMAND]]")
with qernsmgr.Session(sys.argv[1]) as session:
    ports = session.ports()
    for p in ports:
        print("port %d: %s (%s)" % (p.port, p.path, p.device))
    port = int(sys.argv[2]) if len(sys.argv) > 2 else ports[0].port
    session.open(port)
    answer = session.command(port, sys.argv[3] if len(sys.argv) > 3 else "ATI")
    print("\n".join(answer.lines))
    print(answer.final)
    session.close_port(port)
sys.exit(0 if answer.ok else 1)
