"""The exceptions of sorvel: each says what failed."""

from typing import Any, List, Tuple


class Error(Exception):
    """Base class of every error the service or a document caused."""


class ConnectError(Error):
    """The bus could not be reached (no daemon at the address, no handshake)."""


class ReadError(Error):
    """The service's answer could not be had or read (the connection was lost,
    no answer in time, an unreadable reply)."""


class ServiceUnavailable(ReadError):
    """No audio service owns its name on the bus."""


class AccessDenied(ReadError):
    """The bus's policy does not let this user call the service."""


class WriteError(Error):
    """A write pass failed."""


#: One value that did not land: (selector, document key, wanted, as read now).
NotLanded = Tuple[str, str, Any, Any]


class WriteRefused(WriteError):
    """The service refused a write of set_devices(); the first reading was
    written back. not_landed lists each value that reads otherwise than asked
    for, as (selector, key, wanted, now); now is None where the record is gone."""

    def __init__(self, bus_name: str, not_landed: List[NotLanded]) -> None:
        self.not_landed = list(not_landed)
        shown = ", ".join(
            f"{selector} {key}={wanted!r} (reads {now!r})"
            for selector, key, wanted, now in self.not_landed
        )
        super().__init__(
            f"the audio service on {bus_name} refused a write and the first reading "
            f"was restored; not landed: {shown}"
        )


class DocumentError(Error, ValueError):
    """A text is no device document; the message names the place."""


class SelectorError(Error, ValueError):
    """A selector is malformed (DEVICE[/in:CONN|/out:CONN[/TYPE[/SIGNALING[/CHANNEL]]]])."""


class NotFound(Error, LookupError):
    """A selector names a record that is not there; the message names the ids
    that are."""


__all__ = [
    "Error",
    "ConnectError",
    "ReadError",
    "ServiceUnavailable",
    "AccessDenied",
    "WriteError",
    "WriteRefused",
    "DocumentError",
    "SelectorError",
    "NotFound",
    "NotLanded",
]

