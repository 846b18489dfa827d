"""A short run of every soak scenario (soak/): what each checks holds, and the process stays flat.

Each scenario runs a warm-up batch and then one equal batch; only the growth over the second
counts, per iteration, so the bounds hold on a busy machine. Under the sanitizers the interpreter
allocates with malloc and the block count and resident size say nothing; descriptors, threads and
every property the scenario checks are still judged.
"""

import logging
import os
import threading

import pytest

from soak import runner
from soak.scenarios import SCENARIOS

SANITIZED = os.environ.get("PYTHONMALLOC") == "malloc"


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.name.replace(" ", "-") for s in SCENARIOS])
def test_a_short_soak_holds_and_stays_flat(scenario, qapp):
    result = runner.run(scenario, scenario.short, memory=not SANITIZED)
    assert result.ok, "\n" + runner.table([result])


class _Probe:
    """A scenario that does nothing but the one fault it is given, to show the runner judges it."""

    name = "probe"
    bounds = runner.Bounds(blocks_per_iteration=0.1, blocks_slack=50)
    kept: tuple = ()  # each probe class gets a list of its own
    fault = staticmethod(lambda probe: None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    pump = staticmethod(lambda: None)

    def run(self, n):
        for _ in range(n):
            self.fault(self)

    def checked(self):
        return "nothing"


def _descriptor(probe):
    probe.kept.append(os.open(os.devnull, os.O_RDONLY))


def _thread(probe):
    stop = threading.Event()
    thread = threading.Thread(target=stop.wait, daemon=True)
    thread.start()
    probe.kept.append(stop)


def _warning(probe):
    logging.getLogger("zentrivo_master.probe").warning("something unexpected")


def _broken(probe):
    raise runner.Broken("a frame was lost")


@pytest.mark.parametrize(
    "fault, problem",
    [
        pytest.param(
            lambda probe: probe.kept.append(object()),
            "allocated blocks grew by",
            marks=pytest.mark.skipif(SANITIZED, reason="malloc allocates outside the block count"),
        ),
        (_descriptor, "descriptors more after 200 iterations"),
        (_thread, "threads more after 200 iterations"),
        (_warning, "x WARNING zentrivo_master.probe: something unexpected"),
        (_broken, "a frame was lost"),
    ],
    ids=["object", "descriptor", "thread", "warning", "broken"],
)
def test_the_runner_reports_what_a_scenario_leaves_behind(fault, problem):
    probe = type("Probe", (_Probe,), {"fault": staticmethod(fault), "kept": []})
    try:
        result = runner.run(probe, 200)
    finally:
        for kept in probe.kept:
            if isinstance(kept, int):
                os.close(kept)
            elif isinstance(kept, threading.Event):
                kept.set()
    assert any(problem in p for p in result.problems), result.problems
    assert not result.ok


def test_a_scenario_that_leaves_nothing_behind_passes():
    result = runner.run(_Probe, 200, batches=2)
    assert result.ok, result.problems
    assert result.iterations == 400
