"""sorvel: the audio configuration of the com.velk.Sorvel service, for scripts
and test benches.

    import sorvel
    with sorvel.connect() as bus:          # or sorvel.connect(address="unix:path=...")
        devices = bus.devices()
        ch = devices.find("mixer/in:vocal/analog/balanced/mono")
        ch.gain += 3
        bus.set_devices(devices)            # raises sorvel.WriteRefused on a refusal
        text = devices.to_json()            # the text `sorvelctl show` prints
        again = sorvel.Devices.from_json(text)
        for change in bus.watch(ch, count=1):
            print(change.path, change.properties)

A reading is the library's own records: Devices and the records found in it
(Device, Connection, ConnectionType, SignalingType, Channel) look at them
where they lie and keep them alive; the list is released once the last of
them goes. Attribute names are the keys of the JSON document. Selectors are
sorvelctl's: DEVICE[/in:CONNECTION|/out:CONNECTION[/CONNECTION_TYPE
[/SIGNALING_TYPE[/CHANNEL]]]].

A Bus is for one thread at a time. Its watches can be read with a for loop
(blocking) or with async for, on the bus's file descriptor, without a thread.
"""

import asyncio
from typing import AsyncIterator, Iterator, List, Optional, Union

from sorvel.errors import *  # every exception, as errors.__all__ names them
from sorvel._sorvel import (
    Change,
    Channel,
    Connection,
    ConnectionCapability,
    ConnectionType,
    ConnectionTypeCapability,
    Device,
    DeviceCapability,
    Devices,
    SignalingType,
    SignalingTypeCapability,
)
from sorvel import _sorvel, errors

Watchable = Union[Connection, Channel, str]


class Watch:
    """The change notifications of one connection ("name", "enabled",
    "connection_type_selected") or channel ("gain", "mute"), as Change
    objects: iterate it, or async-iterate it inside an asyncio loop. It ends
    after count changes (never when count is None); a for loop waits up to
    timeout seconds for each change (None: no limit) and raises TimeoutError
    when none came."""

    def __init__(self, watch: "_sorvel.Watch", timeout: Optional[float]) -> None:
        self._watch = watch
        self._timeout = timeout

    @property
    def path(self) -> str:
        """The object path watched."""
        return self._watch.path

    def __iter__(self) -> Iterator[Change]:
        return self

    def __next__(self) -> Change:
        if self._watch.finished:
            raise StopIteration
        change = self._watch.next(True, self._timeout)
        if change is None:
            raise TimeoutError(f"no change of {self.path} within {self._timeout} s")
        return change

    def __aiter__(self) -> AsyncIterator[Change]:
        return self

    async def __anext__(self) -> Change:
        loop = asyncio.get_running_loop()
        fd = self._watch.fileno()
        while True:
            if self._watch.finished:
                raise StopAsyncIteration
            change = self._watch.next(False, None)
            if change is not None:
                return change
            readable: "asyncio.Future[None]" = loop.create_future()

            def wake() -> None:
                if not readable.done():
                    readable.set_result(None)

            loop.add_reader(fd, wake)
            try:
                await asyncio.wait_for(readable, self._timeout)
            except asyncio.TimeoutError:
                raise TimeoutError(f"no change of {self.path} within {self._timeout} s") from None
            finally:
                loop.remove_reader(fd)

    def close(self) -> None:
        """Ends the subscription; the watch yields nothing more."""
        self._watch.close()

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


class Bus:
    """A connection to the bus of the audio service; use connect()."""

    def __init__(self, address: Optional[str] = None, timeout: float = 25.0) -> None:
        self._bus = _sorvel.Bus(address, timeout)

    def devices(self) -> Devices:
        """Reads the service's configuration. Raises ServiceUnavailable,
        AccessDenied or ReadError saying why there is none."""
        return self._bus.devices()

    def set_devices(self, devices: Devices) -> None:
        """Writes every value of devices that differs from the service's,
        matching records by id. When the service refuses one, the first
        reading is written back and WriteRefused names the values that did
        not land."""
        self._bus.set_devices(devices)

    def capabilities(self) -> List[DeviceCapability]:
        """What each device supports, as the service reports it."""
        return self._bus.capabilities()

    def watch(
        self, record: Watchable, count: Optional[int] = None, timeout: Optional[float] = None
    ) -> Watch:
        """Subscribes to the changes of a Connection or Channel (or the one a
        selector names in a new reading); see Watch."""
        if count is not None and count < 0:
            raise ValueError("count must not be negative")
        watched = self.devices().find(record) if isinstance(record, str) else record
        return Watch(self._bus._watch(watched, count), timeout)

    def close(self) -> None:
        """Closes the connection (watches still open keep it until they go)."""
        self._bus.close()

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._bus.closed

    def __enter__(self) -> "Bus":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def connect(address: Optional[str] = None, timeout: float = 25.0) -> Bus:
    """Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured), or to
    the bus at a D-Bus address such as "unix:path=/run/bus"; each call waits
    up to timeout seconds for its answer. Raises ConnectError saying why."""
    return Bus(address, timeout)


__all__ = [
    "connect",
    "Bus",
    "Watch",
    "Watchable",
    "Devices",
    "Device",
    "Connection",
    "ConnectionType",
    "SignalingType",
    "Channel",
    "Change",
    "DeviceCapability",
    "ConnectionCapability",
    "ConnectionTypeCapability",
    "SignalingTypeCapability",
]
__all__ += errors.__all__
