"""The module's client-side rules from the table the C++ tests read too
(tests/support/client_cases.toml), answer streams and port lists through
the library and a scripted server; the lifetime of a Session under misuse
(a handler closing it, garbage collection and exit while data flows)."""

import os
import subprocess
import sys
import textwrap
import threading
import time
import tomllib

import pytest

import qernsmgr
from scripted_server import (CONTROL, DATA_AT, DATA_CONTROL, PORT_DATA,
                             SEND_RESULT, ScriptedServer, encode_port_list,
                             frame)

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "support", "client_cases.toml"), "rb") as f:
    CASES = tomllib.load(f)

PORT = 7


def test_final_lines_and_unsolicited_codes_follow_the_shared_table():
    for case in CASES["final_line"]:
        kind = qernsmgr.classify_final_line(case["line"])
        assert (kind or "none") == case["kind"], repr(case["line"])
        assert qernsmgr.is_final_result_line(case["line"]) == (
            case["kind"] != "none")
    for case in CASES["unsolicited"]:
        assert qernsmgr.is_unsolicited_line(
            case["line"], case["command"]) == case["unsolicited"], case


@pytest.fixture
def peer(tmp_path, monkeypatch):
    run, logs = tmp_path / "run", tmp_path / "logs"
    run.mkdir(mode=0o700)
    logs.mkdir()
    monkeypatch.setenv("QERNSMGR_RUNTIME_DIR", str(run))
    server = ScriptedServer(str(run))
    session = qernsmgr.Session(str(logs))
    try:
        server.accept()
        yield session, server
    finally:
        session.close()
        server.close()


def in_background(work):
    result = {}

    def run():
        result["value"] = work()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def test_answer_streams_give_the_shared_tables_lines(peer):
    session, server = peer
    unsolicited = []
    session.on_unsolicited(PORT, unsolicited.append)
    for case in CASES["answer"]:
        del unsolicited[:]

        def device(chunks=case["chunks"]):
            request = server.receive()
            server.send(frame(PORT, SEND_RESULT, DATA_AT, "SUCCEED"))
            for chunk in chunks:
                server.send(frame(PORT, PORT_DATA, DATA_AT, chunk))
                time.sleep(0.005)
            return request

        thread, written = in_background(device)
        if case["final"]:
            answer = session.command(PORT, case["command"])
            assert (answer.lines, answer.final, answer.ok) == (
                case["lines"], case["final"], case["ok"]), case["name"]
        else:
            with pytest.raises(qernsmgr.Timeout) as failed:
                session.command(PORT, case["command"], timeout=0.3)
            assert failed.value.code == qernsmgr.ERR_TIMEOUT
            assert failed.value.lines == case["lines"], case["name"]
        thread.join()
        assert written["value"][2] == (case["command"] + "\r").encode()
        assert unsolicited == case["unsolicited"], case["name"]


def test_port_list_payloads_give_the_shared_tables_ports(peer):
    session, server = peer
    for case in CASES["port_list"]:
        payload = encode_port_list(case.get("entries", []))

        def answer():
            request = server.receive()
            server.send(frame(0, CONTROL, DATA_CONTROL, payload))
            return request

        thread, request = in_background(answer)
        listed = session.port_list()
        thread.join()
        assert request["value"][2] == b"ENUMERATE"
        got = [dict(device=p.device, port=p.port, path=p.path, use=p.use,
                    open=p.open, interface=p.interface,
                    holder_pid=p.holder_pid, holder_name=p.holder_name)
               for p in listed.ports]
        assert got == case["ports"], case["name"]
        cut = case.get("cut")
        assert (listed.cut, listed.cut_devices, listed.cut_ports) == (
            cut is not None, cut["devices"] if cut else 0,
            cut["ports"] if cut else 0), case["name"]


def test_close_from_a_handler_is_refused_with_a_clear_exception(peer):
    session, server = peer
    raised = []
    done = threading.Event()

    def on_data(data):
        try:
            session.close()
        except qernsmgr.InsideHandler as error:
            raised.append(error)
        done.set()

    session.on_data(PORT, on_data)
    server.send(frame(PORT, PORT_DATA, DATA_AT, "x"))
    assert done.wait(5)
    assert len(raised) == 1 and "from a handler" in str(raised[0])
    # The session still works and closes from this thread.
    assert session.state(-1) == qernsmgr.ERR_PARAM
    session.close()
    assert session.state(0) == qernsmgr.ERR_NOT_INIT


# A program that drops one session without close() while data flows to its
# handler, then leaves a second one open at its exit, data still flowing.
_CARELESS = textwrap.dedent("""
    import gc, os, sys, threading, time
    import qernsmgr
    from scripted_server import (DATA_AT, PORT_DATA, ScriptedServer, frame)

    server = ScriptedServer(os.environ["QERNSMGR_RUNTIME_DIR"])
    data = frame(7, PORT_DATA, DATA_AT, "+CSQ: 20,99\\r\\n") * 8

    def flood():
        while True:
            try:
                server.accept(10)
                while True:
                    server.send(data)
            except OSError:
                continue

    threading.Thread(target=flood, daemon=True).start()
    got = []
    for _ in range(3):
        session = qernsmgr.Session(sys.argv[1])
        session.on_data(7, got.append)
        session.on_device_state(lambda state: None)
        time.sleep(0.2)
        del session
        gc.collect()
    last = qernsmgr.Session(sys.argv[1])
    last.on_data(7, got.append)
    time.sleep(0.2)
    print("received", len(got) > 0, flush=True)
""")


def test_sessions_left_to_gc_and_to_exit_while_data_flows(tmp_path):
    run, logs = tmp_path / "run", tmp_path / "logs"
    run.mkdir(mode=0o700)
    logs.mkdir()
    env = dict(os.environ, QERNSMGR_RUNTIME_DIR=str(run),
               PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    done = subprocess.run([sys.executable, "-c", _CARELESS, str(logs)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "received True\n"


def test_command_drops_what_a_timed_out_command_left(peer):
    session, server = peer
    first_returned = threading.Event()

    def device():
        writes = [server.receive()[2]]
        server.send(frame(PORT, SEND_RESULT, DATA_AT, "SUCCEED"))
        server.send(frame(PORT, PORT_DATA, DATA_AT, "\r\n+COPS: 0\r\n"))
        first_returned.wait(5)
        # The late end of the first answer, just before the next command.
        server.send(frame(PORT, PORT_DATA, DATA_AT, "\r\nOK\r\n"))
        writes.append(server.receive()[2])
        server.send(frame(PORT, SEND_RESULT, DATA_AT, "SUCCEED"))
        server.send(frame(PORT, PORT_DATA, DATA_AT,
                          "\r\nModel: Sim\r\n\r\nOK\r\n"))
        return writes

    thread, writes = in_background(device)
    with pytest.raises(qernsmgr.Timeout) as failed:
        session.command(PORT, "AT+COPS?", timeout=0.2)
    first_returned.set()
    assert failed.value.lines == ["+COPS: 0"]
    answer = session.command(PORT, "ATI")
    thread.join()
    assert writes["value"] == [b"AT+COPS?\r", b"ATI\r"]
    assert (answer.lines, answer.final) == (["Model: Sim"], "OK")


def test_command_time_out_bounds_a_write_without_result(peer):
    session, server = peer
    thread, _ = in_background(server.receive)  # takes it, never answers
    start = time.monotonic()
    with pytest.raises(qernsmgr.Timeout) as failed:
        session.command(PORT, "AT", timeout=0.2)
    elapsed = time.monotonic() - start
    thread.join()
    assert failed.value.cause == qernsmgr.WHY_TIMEOUT
    assert 0.2 <= elapsed < 0.9  # the library alone waits 1 s for a result
