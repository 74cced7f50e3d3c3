"""A test bench's checks, run by pytest against sorvel-sim on a private bus:

    SORVEL_SIM=/usr/bin/sorvel-sim pytest examples/python/test_bench.py
"""

import os
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterator

import pytest

import sorvel

CONFIG = Path(__file__).resolve().parent.parent / "studio.json"
VOCAL = "mixer/in:vocal/analog/balanced/mono"
VOCAL_PATH = "/com/velk/Sorvel/mixer/in_vocal/analog/balanced/mono"
BUS_CONFIG = """<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
"""


@pytest.fixture
def device_bus() -> Iterator[str]:
    """The address of a private bus with sorvel-sim serving studio.json,
    which refuses writes of the vocal channel's gain."""
    with tempfile.TemporaryDirectory() as folder:
        socket = Path(folder) / "bus"
        (Path(folder) / "bus.conf").write_text(BUS_CONFIG.format(socket=socket))
        daemon = subprocess.Popen(["dbus-daemon", f"--config-file={folder}/bus.conf", "--nofork"])
        deadline = time.monotonic() + 30
        while not socket.exists():
            assert daemon.poll() is None and time.monotonic() < deadline, "dbus-daemon did not start"
            time.sleep(0.05)
        address = f"unix:path={socket}"
        sim = subprocess.Popen([os.environ.get("SORVEL_SIM", "sorvel-sim"), "--address", address,
                                "--refuse", f"{VOCAL_PATH}:com.velk.AudioChannel.Gain", str(CONFIG)])
        try:
            while True:  # until sorvel-sim owns its name
                try:
                    sorvel.connect(address=address).devices()
                    break
                except sorvel.ServiceUnavailable:
                    assert sim.poll() is None and time.monotonic() < deadline, "sorvel-sim did not start"
                    time.sleep(0.05)
            yield address
        finally:
            sim.terminate()
            daemon.terminate()
            sim.wait()
            daemon.wait()


def test_reads_sets_and_restores(device_bus: str) -> None:
    with sorvel.connect(address=device_bus) as bus:
        devices = bus.devices()
        phones = devices.find("mixer/out:phones")
        assert isinstance(phones, sorvel.Connection)
        phones.name = "Cue"
        bus.set_devices(devices)
        assert bus.devices().find("mixer/out:phones").id == "phones"

        vocal = devices.find(VOCAL)
        assert isinstance(vocal, sorvel.Channel) and vocal.gain is not None
        vocal.gain += 3
        before = bus.devices().to_json()
        with pytest.raises(sorvel.WriteRefused) as refused:
            bus.set_devices(devices)
        assert [(where, key) for where, key, _, _ in refused.value.not_landed] == [(VOCAL, "gain")]
        assert bus.devices().to_json() == before  # the first reading was written back
