#!/usr/bin/python3
"""Raises or lowers the gain of one channel and prints the configuration.

    change_gain.py SELECTOR STEP [ADDRESS]

e.g. change_gain.py mixer/in:vocal/analog/balanced/mono 3
"""

import sys

import sorvel


def main(argv: list[str]) -> int:
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    selector, step = argv[1], int(argv[2])
    try:
        with sorvel.connect(address=argv[3] if len(argv) == 4 else None) as bus:
            devices = bus.devices()
            channel = devices.find(selector)
            if not isinstance(channel, sorvel.Channel) or channel.gain is None:
                print(f"{selector} is no channel", file=sys.stderr)
                return 2
            channel.gain += step
            bus.set_devices(devices)
            sys.stdout.write(bus.devices().to_json())
    except sorvel.WriteRefused as refused:
        for where, key, wanted, now in refused.not_landed:
            print(f"not landed: {where} {key}={wanted!r} (reads {now!r})", file=sys.stderr)
        return 1
    except sorvel.Error as error:
        print(f"change_gain: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
