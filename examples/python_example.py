#!/usr/bin/env python3
"""The qernsmgr Python module in one page.

Usage: python_example.py [LOG_DIR [PORT [COMMAND]]]
Logs to LOG_DIR, or to the per-user directory $XDG_STATE_HOME/qernsmgr
(else ~/.local/state/qernsmgr; Windows: %LOCALAPPDATA%\\qernsmgr), created
when missing. Lists the ports; sends COMMAND (default "ATI") to PORT, or,
without PORT, first "AT" to each free port in turn until one answers (a
device may have several ports, and only some speak AT); prints the answer's
lines and its final result. Ends 0 when the command got OK.
"""
import os
import sys

import qernsmgr


def user_log_dir():
    if sys.platform == "win32":
        return os.path.join(os.environ["LOCALAPPDATA"], "qernsmgr")
    state = os.environ.get("XDG_STATE_HOME", "")
    if not state.startswith("/"):
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, "qernsmgr")


def find_at_port(session):
    """The first free port that answers AT within a second, left open."""
    for p in session.ports():
        if p.use != qernsmgr.PORT_USE_FREE:
            continue
        try:
            session.open(p.port)
            if session.command(p.port, "AT", timeout=1.0).ok:
                return p.port
        except qernsmgr.QernError as error:  # Timeout, PortBusy, ...
            print("port %d: %s" % (p.port, error))
        session.close_port(p.port)
    return None


log_dir = sys.argv[1] if len(sys.argv) > 1 else user_log_dir()
os.makedirs(log_dir, mode=0o700, exist_ok=True)
with qernsmgr.Session(log_dir) as session:
    for p in session.ports():
        print("port %d: %s (%s)%s" % (p.port, p.path, p.device,
                                      "" if p.use == 0 else " (in use)"))
    if len(sys.argv) > 2:
        port = int(sys.argv[2])
        try:
            session.open(port)
        except qernsmgr.QernError as error:  # PortBusy names the holder
            sys.exit("open port %d: %s" % (port, error))
    else:
        port = find_at_port(session)
        if port is None:
            sys.exit("no port answered")
    answer = session.command(port, sys.argv[3] if len(sys.argv) > 3 else "ATI")
    print("\n".join(answer.lines))
    print(answer.final)
    session.close_port(port)
sys.exit(0 if answer.ok else 1)
