"""A private world per test: the modem simulator, the daemon watching its
links and a runtime directory, all in a temporary directory that is removed
afterwards. Paths of the programs come from the environment (ctest)."""

import os
import subprocess
import time

import pytest

import qernsmgr


def _wait(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class World:
    def __init__(self, root):
        self.root = str(root)
        self.links = os.path.join(self.root, "links")
        self.run = os.path.join(self.root, "run")
        self.logs = os.path.join(self.root, "logs")
        self.control = os.path.join(self.root, "sim.ctl")
        for path in (self.run, self.logs):
            os.makedirs(path)
        self.processes = []

    def _start(self, argv, name):
        err = open(os.path.join(self.root, name + ".err"), "w")
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        self.processes.append(process)
        return process

    def err(self, name):
        with open(os.path.join(self.root, name + ".err")) as f:
            return f.read()

    def start(self):
        self._start([os.environ["QERN_SIM_PATH"], "--link-dir", self.links,
                     "--control", self.control], "sim")
        assert _wait(lambda: "ready:" in self.err("sim"), 10), self.err("sim")
        self._start([os.environ["QERN_COMMMGR_PATH"], "--watch-dir",
                     self.links, "--runtime-dir", self.run, "--socket-group",
                     "", "--settle-ms", "50"], "daemon")
        assert _wait(lambda: os.listdir(self.run), 10), self.err("daemon")

    def at_port_tty(self):
        return os.path.realpath(os.path.join(
            self.links, "usb-Qern_Sim_Modem_SIM0001-if02-port0"))

    def send_control(self, line):
        with open(self.control, "w") as f:
            f.write(line + "\n")

    def stop(self):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture
def world(tmp_path, monkeypatch):
    w = World(tmp_path)
    monkeypatch.setenv("QERNSMGR_RUNTIME_DIR", w.run)
    try:
        w.start()
        yield w
    finally:
        w.stop()


@pytest.fixture
def session(world):
    """A session that sees the simulator's four ports."""
    with qernsmgr.Session(world.logs) as s:
        assert _wait(lambda: len(s.ports()) == 4, 15)
        yield s
