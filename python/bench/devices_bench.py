"""Wall time and peak heap of reading the configuration from Python, beside
the C call and dbus-python, against the service at an address; run by
sorvel_bench, which starts the service.

    devices_bench.py ADDRESS HEAP_PEAK_LIBRARY OUTPUT     every row
    devices_bench.py --once ROW ADDRESS                   one call (for the heap counter)

Writes one line a row to OUTPUT: text, least wall time (ms) of the runs,
peak heap (bytes) above the interpreter's with its modules loaded, Python's
objects allocated through malloc so that the heap counter sees them.
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict

import dbus
import dbus.bus

import sorvel

RUNS = 5


def c_call(address: str) -> Callable[[], None]:
    """sorvel_get_devices and sorvel_device_free_devices, on a connection of their own."""
    systemd = ctypes.CDLL("libsystemd.so.0")
    # The library that the module loaded, found by its soname.
    library = ctypes.CDLL("libsorvel.so.0")
    bus = ctypes.c_void_p()
    for call in (lambda: systemd.sd_bus_new(ctypes.byref(bus)),
                 lambda: systemd.sd_bus_set_address(bus, address.encode()),
                 lambda: systemd.sd_bus_set_bus_client(bus, 1),
                 lambda: systemd.sd_bus_start(bus)):
        if call() < 0:
            raise RuntimeError(f"cannot connect to {address}")
    library.sorvel_get_devices.restype = ctypes.c_void_p
    library.sorvel_get_devices.argtypes = [ctypes.c_void_p]
    library.sorvel_device_free_devices.argtypes = [ctypes.c_void_p]

    def run() -> None:
        devices = library.sorvel_get_devices(bus)
        if not devices:
            raise RuntimeError("sorvel_get_devices read nothing")
        library.sorvel_device_free_devices(devices)

    return run


def module_read(address: str) -> Callable[[], None]:
    bus = sorvel.connect(address=address, timeout=600)
    return lambda: bus.devices() and None


def module_walk(address: str) -> Callable[[], None]:
    bus = sorvel.connect(address=address, timeout=600)

    def run() -> None:
        gains = 0
        for device in bus.devices():
            for connection in device.inputs + device.outputs:
                for connection_type in connection.connection_types:
                    for signaling_type in connection_type.signaling_types:
                        for channel in signaling_type.channels:
                            gains += channel.gain or 0

    return run


def dbus_python(address: str) -> Callable[[], None]:
    connection = dbus.bus.BusConnection(address)
    manager = connection.get_object("com.velk.Sorvel", "/com/velk/Sorvel")

    def run() -> None:
        manager.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager", timeout=600)

    return run


ROWS: Dict[str, Callable[[str], Callable[[], None]]] = {
    "`sorvel_get_devices` (the C call)": c_call,
    "`sorvel.Bus.devices()`": module_read,
    "`sorvel.Bus.devices()`, every channel's gain read": module_walk,
    "dbus-python `GetManagedObjects`, its dicts built": dbus_python,
    "baseline": lambda address: lambda: None,
}


def least_wall_ms(runs: Dict[str, Callable[[], None]]) -> Dict[str, float]:
    """The least wall time of each row's RUNS calls, the rows taking turns,
    so that a busy moment of the machine falls on all of them alike."""
    best = {row: float("inf") for row in runs}
    for _ in range(RUNS):
        for row, run in runs.items():
            start = time.perf_counter()
            run()
            best[row] = min(best[row], (time.perf_counter() - start) * 1000)
    return best


def peak_heap(row: str, address: str, library: str) -> float:
    with tempfile.TemporaryDirectory() as folder:
        peak_file = os.path.join(folder, "peak")
        subprocess.run([sys.executable, __file__, "--once", row, address], check=True,
                       # Python objects too through malloc, where the counter sees them.
                       env=dict(os.environ, LD_PRELOAD=library, SORVEL_HEAP_PEAK_FILE=peak_file,
                                PYTHONMALLOC="malloc"))
        with open(peak_file) as peak:
            return float(peak.read())


def main(argv: list) -> None:
    if argv[1] == "--once":
        ROWS[argv[2]](argv[3])()
        return
    address, library, output = argv[1:4]
    baseline = peak_heap("baseline", address, library)
    walls = least_wall_ms({row: make(address) for row, make in ROWS.items() if row != "baseline"})
    with open(output, "w") as out:
        for row, wall in walls.items():
            out.write(f"{row}\t{wall:.1f}\t{peak_heap(row, address, library) - baseline:.0f}\n")


if __name__ == "__main__":
    main(sys.argv)
