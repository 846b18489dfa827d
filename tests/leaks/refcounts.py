"""Reference-leak measurement on CPython's debug interpreter: what a call leaves behind, per call."""

import dataclasses
import gc
import sys

import pytest

needs_debug_interpreter = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="reference totals need CPython's debug interpreter (dev/test --debug)"
)

# Allowed growth per call, in references and in allocated blocks. One leaked reference or object
# per call is 1.0 or more; what stays below is noise that a long run does not accumulate.
BOUND = 0.3
# Allowed growth per run of calls: peer threads (a local server, executor threads) may still hold a
# few objects of the last call when the run is measured.
SLACK = 4


@dataclasses.dataclass(frozen=True)
class Growth:
    refs: float
    blocks: float

    def __sub__(self, other):
        return Growth(self.refs - other.refs, self.blocks - other.blocks)

    def __str__(self):
        return f"{self.refs:+.2f} references and {self.blocks:+.2f} blocks per call"


CALLS = 40


def growth_per_call(call, calls=CALLS, rounds=3, warmup=20) -> Growth:
    """The interpreter's total reference count and allocated blocks, grown per call of `call`.

    Caches, free lists and interned names fill during the warm-up; then each of `rounds` runs of
    `calls` calls is measured between full collections, and the smallest growth is taken: a leak
    grows every run, whereas a cache that fills late or a peer thread's work in flight shows in one.
    """
    for _ in range(warmup):
        call()
    gc.collect()
    gc.freeze()  # the collections below then walk only what the calls made, not the whole process
    try:
        runs = []
        for _ in range(rounds):
            gc.collect()
            refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
            for _ in range(calls):
                call()
            gc.collect()
            runs.append(Growth((sys.gettotalrefcount() - refs) / calls, (sys.getallocatedblocks() - blocks) / calls))
    finally:
        gc.unfreeze()
    return Growth(min(r.refs for r in runs), min(r.blocks for r in runs))


def leaked_per_call(call, baseline=None, **sizes) -> Growth:
    """Growth per call of `call` beyond that of `baseline`, a call making the same library calls.

    Release-built extensions (websockets' speedups, Qt) drop references without counting them in
    the debug interpreter's total, and libraries fill caches of their own: the same library work
    shifts the totals by the same amount in both, and cancels out. Only a baseline's growth is
    taken off, never its shrinking (a cache emptied during its runs would hide a leak).
    """
    growth = growth_per_call(call, **sizes)
    if baseline is None:
        return growth
    drift = growth_per_call(baseline, **sizes)
    return growth - Growth(max(drift.refs, 0.0), max(drift.blocks, 0.0))


def assert_no_leak(call, baseline=None, attempts=3, bound=BOUND, **sizes):
    """Fails when every one of `attempts` measurements finds more than the allowed growth: a leak
    grows the totals in each, whereas a burst of work in a peer thread (a busy machine delays the
    local servers and the executor) spoils one now and then."""
    allowed = bound + SLACK / sizes.get("calls", CALLS)
    measured = []
    for _ in range(attempts):
        leaked = leaked_per_call(call, baseline, **sizes)
        if leaked.refs <= allowed and leaked.blocks <= allowed:
            return
        measured.append(str(leaked))
    raise AssertionError(f"leaks {'; '.join(measured)} (allowed: {allowed:.2f} per call)")
