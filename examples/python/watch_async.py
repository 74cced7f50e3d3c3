#!/usr/bin/python3
"""Prints the changes of two channels as they come, in one asyncio loop.

    watch_async.py SELECTOR SELECTOR
"""

import asyncio
import sys

import sorvel


async def follow(bus: sorvel.Bus, selector: str) -> None:
    async for change in bus.watch(selector):
        print(selector, change.properties, flush=True)


async def main(selectors: list[str]) -> None:
    with sorvel.connect() as bus:
        await asyncio.gather(*(follow(bus, selector) for selector in selectors))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
