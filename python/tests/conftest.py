"""A private system-type dbus-daemon with sorvel-sim on it, and sorvelctl to
look at it from outside. SORVEL_SIM, SORVELCTL and SORVEL_CONFIG name the
programs and the configuration served; a set-up that fails fails the test."""

import os
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterator, List

import pytest

import sorvel

CONFIG = os.environ["SORVEL_CONFIG"]
SORVEL_SIM = os.environ["SORVEL_SIM"]
SORVELCTL = os.environ["SORVELCTL"]

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    {extra}
  </policy>
</busconfig>
"""

# Calls of the service's methods refused, its signals still let through.
DENY_SERVICE = '<deny send_destination="com.velk.Sorvel" send_type="method_call"/>'


class PrivateBus:
    """A dbus-daemon on a socket of its own folder, and sorvel-sim once started."""

    def __init__(self, folder: Path, policy: str = "") -> None:
        self.folder = folder
        self.socket = folder / "bus"
        self.address = f"unix:path={self.socket}"
        self.processes: List[subprocess.Popen] = []
        (folder / "bus.conf").write_text(BUS_CONFIG.format(socket=self.socket, extra=policy))
        daemon = self._spawn(
            "dbus-daemon",
            ["dbus-daemon", f"--config-file={folder / 'bus.conf'}", "--nofork", "--nopidfile", "--nosyslog"],
        )
        self._await(daemon, "dbus-daemon", self.socket.exists)

    def _spawn(self, name: str, argv: List[str]) -> subprocess.Popen:
        log = open(self.folder / f"{name}.log", "wb")
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        self.processes.append(process)
        return process

    def _await(self, process: subprocess.Popen, name: str, ready) -> None:
        deadline = time.monotonic() + 30
        while not ready():
            if process.poll() is not None:
                log = (self.folder / f"{name}.log").read_text(errors="replace")
                raise RuntimeError(f"{name} did not start: {log}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name} was not ready within 30 s")
            time.sleep(0.05)

    def has_owner(self) -> bool:
        reply = subprocess.run(
            ["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:com.velk.Sorvel"],
            capture_output=True, text=True)
        return "boolean true" in reply.stdout

    def start_sim(self, *options: str, config: str = CONFIG) -> None:
        sim = self._spawn("sorvel-sim", [SORVEL_SIM, "--address", self.address, *options, config])
        self._await(sim, "sorvel-sim", self.has_owner)

    def sorvelctl(self, *arguments: str) -> str:
        """sorvelctl's standard output; a failure fails the test."""
        done = subprocess.run([SORVELCTL, "--address", self.address, *arguments],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def stop(self) -> None:
        for process in reversed(self.processes):
            process.terminate()
            process.wait()


@pytest.fixture
def private_bus() -> Iterator[PrivateBus]:
    """A bus without a service on it."""
    with tempfile.TemporaryDirectory(prefix="sorvel-py-") as folder:
        bus = PrivateBus(Path(folder))
        try:
            yield bus
        finally:
            bus.stop()


@pytest.fixture
def service(private_bus: PrivateBus) -> PrivateBus:
    """The bus with sorvel-sim serving the configuration."""
    private_bus.start_sim()
    return private_bus


@pytest.fixture
def bus(service: PrivateBus) -> Iterator[sorvel.Bus]:
    with sorvel.connect(address=service.address) as connection:
        yield connection

