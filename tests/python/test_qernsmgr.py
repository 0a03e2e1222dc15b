"""The Python module against the daemon and the modem simulator."""

import os
import re
import threading
import time

import pytest

import qernsmgr


def at_port(session, world):
    tty = world.at_port_tty()
    return next(p.port for p in session.ports() if p.path == tty)


def test_lists_ports_and_runs_commands(session, world):
    ports = session.ports()
    assert {p.device for p in ports} == {"Qern Sim Modem SIM0001"}
    assert all(p.path.startswith("/dev/pts/") and not p.open for p in ports)
    port = at_port(session, world)
    assert session.state(port) == qernsmgr.PORT_FREE

    session.open(port)
    answer = session.command(port, "ATI")
    assert answer.ok and answer.final == "OK"
    assert answer.lines[0] == "Manufacturer: Qern"
    answer = session.command(port, "AT+CSQ")
    assert answer.ok and len(answer.lines) == 1
    assert re.match(r"\+CSQ: \d+,\d+$", answer.lines[0])
    answer = session.command(port, "AT+NOSUCHTHING")
    assert (answer.ok, answer.final, answer.lines) == (False, "ERROR", [])
    assert session.state(port) == qernsmgr.PORT_UNAVAILABLE
    session.close_port(port)
    assert session.state(port) == qernsmgr.PORT_FREE


def test_data_handler_gets_the_raw_bytes(session, world):
    port = at_port(session, world)
    received = []
    got_ok = threading.Event()

    def on_data(data):
        received.append(data)
        if b"OK\r\n" in b"".join(received):
            got_ok.set()

    session.on_data(port, on_data)
    session.open(port)
    session.write(port, b"AT+CGMI\r")
    assert got_ok.wait(5), received
    assert b"Qern\r\n" in b"".join(received)
    assert all(isinstance(chunk, bytes) for chunk in received)


def test_device_events_reach_the_state_handler(session, world):
    states = []
    changed = threading.Condition()

    def on_state(state):
        with changed:
            states.append(state)
            changed.notify_all()

    session.on_device_state(on_state)
    for line, state in (("pullout", qernsmgr.DEV_STATE_PULLOUT),
                        ("insert", qernsmgr.DEV_STATE_INSERT)):
        world.send_control(line)
        with changed:
            assert changed.wait_for(lambda: state in states, 10), states
    assert states[0] == qernsmgr.DEV_STATE_PULLOUT


def test_errors_carry_their_codes_and_texts(session, world):
    with pytest.raises(qernsmgr.QernError) as failed:
        session.open(-1)
    assert failed.value.code == qernsmgr.ERR_PARAM
    assert "invalid argument (20001)" in str(failed.value)
    # A command on a port that is not open is not sent.
    port = at_port(session, world)
    with pytest.raises(qernsmgr.QernError) as failed:
        session.command(port, "ATI", timeout=1)
    assert failed.value.code == qernsmgr.ERR_REQUEST


def test_session_releases_the_library_and_rejects_bad_directories(world):
    lib = qernsmgr.load_library()
    with qernsmgr.Session(world.logs, library=lib) as session:
        assert session.state(0) != qernsmgr.ERR_NOT_INIT
    assert lib.QERNMGR_GetPortState(0) == qernsmgr.ERR_NOT_INIT
    assert os.path.getsize(os.path.join(world.logs, "QERNSMgr.log")) > 0
    with pytest.raises(qernsmgr.QernError) as failed:
        qernsmgr.Session(os.path.join(world.logs, "missing"), library=lib)
    assert failed.value.code == qernsmgr.ERR_PARAM


def test_result_texts_are_the_headers():
    header = os.path.join(os.path.dirname(__file__), "..", "..", "include",
                          "QERNSMgr.h")
    with open(header) as f:
        text = f.read()
    names = dict((name, int(value)) for name, value in re.findall(
        r"#define QERNMGR_(\w+) \(?(-?\d+)\)?\n", text))
    cases = re.findall(r"case QERNMGR_(\w+):\s*return \"([^\"]+)\";", text)
    assert len(cases) == 16
    for name, expected in cases:
        assert getattr(qernsmgr, name) == names[name], name
        assert qernsmgr.result_text(names[name]) == expected
    assert qernsmgr.result_text(20051) == "unknown result"


def test_version_is_the_projects():
    version = os.environ["QERN_PROJECT_VERSION"]
    assert qernsmgr.__version__ == version
    pyproject = os.path.join(os.path.dirname(__file__), "..", "..",
                             "bindings", "python", "pyproject.toml")
    with open(pyproject) as f:
        assert re.search(r'^version = "%s"$' % re.escape(version), f.read(),
                         re.M)
