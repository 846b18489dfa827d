"""The process figures a soak compares before and after: resident memory, allocated blocks, threads, descriptors."""

from __future__ import annotations

import dataclasses
import os
import sys
import time


@dataclasses.dataclass(frozen=True)
class Figures:
    rss: int  # bytes resident
    blocks: int  # sys.getallocatedblocks()
    threads: int  # threads of the process, Python's and others (Qt's, the executor's)
    fds: int  # open file descriptors

    def __sub__(self, other: Figures) -> Figures:
        return Figures(
            self.rss - other.rss, self.blocks - other.blocks, self.threads - other.threads, self.fds - other.fds
        )


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def take() -> Figures:
    """The figures now. No garbage collection is forced: what a soak measures is what stays alive."""
    return Figures(
        rss=resident_bytes(),
        blocks=sys.getallocatedblocks(),
        threads=len(os.listdir("/proc/self/task")),
        fds=len(os.listdir("/proc/self/fd")) - 1,
    )  # the listing's own descriptor


def settled(baseline: Figures, timeout: float = 3.0, pump=None) -> Figures:
    """The figures once threads and descriptors are back to `baseline`, or as they are after `timeout`.

    Sockets closed by a peer and threads that were told to end take a moment; `pump` (the Qt event
    loop's turn, where there is one) runs while waiting so that queued calls can finish.
    """
    deadline = time.monotonic() + timeout
    while True:
        if pump is not None:
            pump()
        now = take()
        if (now.threads <= baseline.threads and now.fds <= baseline.fds) or time.monotonic() > deadline:
            return now
        time.sleep(0.02)
