"""The connection, its errors, change notifications, and the module's face."""

import asyncio
import inspect
import os
import pydoc
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import sorvel
from conftest import DENY_SERVICE, PrivateBus

VOCAL = "mixer/in:vocal/analog/balanced/mono"
VOCAL_PATH = "/com/velk/Sorvel/mixer/in_vocal/analog/balanced/mono"


def test_no_bus_at_the_address():
    with pytest.raises(sorvel.ConnectError, match="cannot connect to the bus at unix:path=/nonexistent"):
        sorvel.connect(address="unix:path=/nonexistent/bus")


@pytest.mark.parametrize("call", ["devices", "capabilities"])
def test_no_service_on_the_bus(private_bus, call):
    with sorvel.connect(address=private_bus.address) as bus:
        with pytest.raises(sorvel.ServiceUnavailable, match="no audio service on the bus at"):
            getattr(bus, call)()


@pytest.mark.parametrize("call", ["devices", "capabilities"])
def test_access_denied_by_the_bus_policy(call):
    with tempfile.TemporaryDirectory(prefix="sorvel-py-") as folder:
        denying = PrivateBus(Path(folder), policy=DENY_SERVICE)
        try:
            denying.start_sim()
            with sorvel.connect(address=denying.address) as bus:
                with pytest.raises(sorvel.AccessDenied, match="access denied"):
                    getattr(bus, call)()
        finally:
            denying.stop()


def test_a_closed_bus_refuses_calls(service):
    bus = sorvel.connect(address=service.address)
    bus.close()
    assert bus.closed
    for call in (bus.devices, bus.capabilities):
        with pytest.raises(ValueError, match="closed"):
            call()


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), 1e9])
def test_connect_takes_a_sane_timeout(service, timeout):
    with pytest.raises(ValueError):
        sorvel.connect(address=service.address, timeout=timeout)


@pytest.mark.parametrize("watched, change, expected", [
    (VOCAL, "gain=4", {"gain": 4}),
    (VOCAL, "mute=true", {"mute": True}),
    ("mixer/in:vocal", "name=Lead", {"name": "Lead"}),
    ("mixer/in:vocal", "enabled=false", {"enabled": False}),
])
def test_a_change_arrives_with_the_document_keys(service, bus, watched, change, expected):
    record = bus.devices().find(watched)
    watch = bus.watch(record, count=1, timeout=30)
    service.sorvelctl("-q", "set", watched, change)
    changes = list(watch)
    assert [(c.path, c.properties) for c in changes] == [(record.object_path, expected)]


def test_a_change_arrives_in_asyncio_without_a_thread(service, bus):
    # The setter is started without asyncio, whose child watcher runs a thread.
    threads_before = set(os.listdir("/proc/self/task"))
    threads_seen = []

    async def watch_while_setting():
        watch = bus.watch(VOCAL, count=2, timeout=30)
        setter = subprocess.Popen([os.environ["SORVELCTL"], "--address", service.address,
                                   "-q", "set", VOCAL, "gain=2", "mute=true"])
        changes = []
        async for change in watch:
            changes.append(change.properties)
            threads_seen.append(set(os.listdir("/proc/self/task")))
        assert setter.wait() == 0
        return changes

    assert asyncio.run(watch_while_setting()) == [{"gain": 2}, {"mute": True}]
    assert threads_seen == [threads_before, threads_before]


def test_a_watch_says_when_nothing_came(bus):
    with bus.watch(VOCAL, timeout=0.2) as watch:
        with pytest.raises(TimeoutError, match=VOCAL_PATH):
            next(watch)


@pytest.mark.parametrize("record, error", [
    ("mixer", TypeError),
    ("mixer/in:vocal/analog", TypeError),
    ("mixer/in:ghost", sorvel.NotFound),
    (7, TypeError),
])
def test_watch_takes_a_connection_or_a_channel(bus, record, error):
    with pytest.raises(error):
        bus.watch(record, count=1)


MDWE_CHILD = textwrap.dedent("""
    import ctypes, mmap, os, subprocess, sys
    PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
        print("no PR_SET_MDWE:", os.strerror(ctypes.get_errno()))
        sys.exit(3)
    try:
        mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
        sys.exit("a writable and executable mapping was made under MDWE")
    except OSError:
        pass
    import sorvel
    with sorvel.connect(address=sys.argv[1]) as bus:
        watch = bus.watch(sys.argv[3], count=1, timeout=30)
        subprocess.run([sys.argv[2], "--address", sys.argv[1], "-q", "set", sys.argv[3], "gain=5"], check=True)
        print([c.properties for c in watch])
""")


def test_callbacks_work_under_memory_deny_write_execute(service):
    child = subprocess.run([sys.executable, "-c", MDWE_CHILD, service.address, os.environ["SORVELCTL"], VOCAL],
                           capture_output=True, text=True)
    if child.returncode == 3:
        pytest.skip(f"this kernel (or qemu-user) cannot deny write-execute memory: {child.stdout.strip()}")
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "[{'gain': 5}]"


def test_help_documents_every_public_name():
    text = pydoc.render_doc(sorvel, renderer=pydoc.plaintext)
    for name in sorvel.__all__:
        assert name in text
        value = getattr(sorvel, name)
        if inspect.isclass(value) or inspect.isfunction(value):
            assert (value.__doc__ or "").strip(), name


def test_mypy_accepts_the_examples():
    examples = Path(__file__).resolve().parents[2] / "examples" / "python"
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir=/dev/null",
                           str(examples)], capture_output=True, text=True,
                          env=dict(os.environ, MYPYPATH=os.environ["PYTHONPATH"]))
    assert done.returncode == 0, done.stdout + done.stderr
