"""Awaitables shared by the bridge tests."""

import asyncio


class OnlyAwait:
    """An awaitable with nothing but __await__: yields `out` and returns what was sent back."""

    def __init__(self, out=None):
        self.out = out

    def __await__(self):
        sent = yield self.out
        return ("sent", sent)


async def native(value, delay=0):
    await asyncio.sleep(delay)
    return value
