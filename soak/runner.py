"""Runs a scenario in batches, takes the process figures around them and judges their growth.

A scenario runs one warm-up batch first (caches fill, pools and threads start, the allocator
reaches its working size), then the measured batches. Only the growth over the measured batches
counts, per iteration, so the bounds hold on a busy machine whatever the absolute sizes are.
Garbage is collected before each reading, so that what is counted is what stays reachable, not
what the collector has not come round to yet; descriptors are never left to the collector.
"""

from __future__ import annotations

import dataclasses
import gc
import logging
import time

from soak import measure

MB = 1024 * 1024


class Broken(AssertionError):
    """A property a scenario checks did not hold (a frame lost, a callback run twice, a thread left behind)."""


@dataclasses.dataclass(frozen=True)
class Bounds:
    """How much a measured phase may grow: per iteration, plus a fixed allowance for noise."""

    blocks_per_iteration: float
    rss_per_iteration: int = 1024  # bytes
    blocks_slack: int = 300
    rss_slack: int = 8 * MB
    fds: int = 0
    threads: int = 0


@dataclasses.dataclass
class Result:
    name: str
    iterations: int = 0
    seconds: float = 0.0
    before: measure.Figures | None = None
    after: measure.Figures | None = None
    checked: str = ""
    problems: list[str] = dataclasses.field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.problems


class LogTally(logging.Handler):
    """Counts the warnings and errors logged while a scenario runs; a scenario names those it expects."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.counts: dict[str, int] = {}

    def emit(self, record: logging.LogRecord) -> None:
        key = f"{record.levelname} {record.name}: {record.getMessage()}"[:160]
        self.counts[key] = self.counts.get(key, 0) + 1

    def unexpected(self, expected: tuple[str, ...]) -> list[str]:
        return [f"{n} x {line}" for line, n in self.counts.items() if not any(part in line for part in expected)]


def growth_problems(grown: measure.Figures, iterations: int, bounds: Bounds, memory: bool) -> list[str]:
    problems = []
    if grown.fds > bounds.fds:
        problems.append(f"{grown.fds} descriptors more after {iterations} iterations")
    if grown.threads > bounds.threads:
        problems.append(f"{grown.threads} threads more after {iterations} iterations")
    if memory:
        allowed = bounds.blocks_slack + bounds.blocks_per_iteration * iterations
        if grown.blocks > allowed:
            problems.append(
                f"allocated blocks grew by {grown.blocks} over {iterations} iterations "
                f"({grown.blocks / iterations:.2f} each; at most {allowed:.0f} allowed)"
            )
        allowed = bounds.rss_slack + bounds.rss_per_iteration * iterations
        if grown.rss > allowed:
            problems.append(
                f"RSS grew by {grown.rss / MB:.1f} MB over {iterations} iterations "
                f"(at most {allowed / MB:.1f} MB allowed)"
            )
    return problems


def run(
    scenario_class, batch: int, *, batches: int = 1, seconds: float | None = None, memory: bool = True, progress=None
) -> Result:
    """Runs `scenario_class` with batches of `batch` iterations: a warm-up, then `batches` batches,
    or batches until `seconds` have passed (at least one). `memory` False skips the memory bounds
    (under a sanitizer's allocator they mean nothing); descriptors and threads are always judged.
    `progress(iterations, figures)`, when given, is called after each measured batch."""
    result = Result(scenario_class.name)
    # The records are counted, not kept: a handler that keeps them (pytest's) would grow with the run.
    tally = LogTally()
    root = logging.getLogger()
    kept, root.handlers = root.handlers, [tally]
    try:
        with scenario_class() as scenario:
            scenario.run(batch)
            gc.collect()
            result.before = measure.settled(measure.take(), pump=scenario.pump)
            started = time.monotonic()
            done = 0
            while True:
                scenario.run(batch)
                done += 1
                if progress is not None:
                    gc.collect()
                    progress(done * batch, measure.take() - result.before)
                elapsed = time.monotonic() - started
                if (seconds is None and done >= batches) or (seconds is not None and elapsed >= seconds):
                    break
            result.seconds = time.monotonic() - started
            result.iterations = done * batch
            gc.collect()
            result.after = measure.settled(result.before, pump=scenario.pump)
            result.checked = scenario.checked()
            result.problems += growth_problems(result.after - result.before, result.iterations, scenario.bounds, memory)
    except Broken as failure:
        result.problems.append(str(failure))
    finally:
        root.handlers = kept
    result.problems += tally.unexpected(getattr(scenario_class, "expected_logs", ()))
    return result


def table(results: list[Result]) -> str:
    """The figures before and after each scenario's measured phase, with what it checked."""
    head = ("scenario", "iterations", "time", "RSS MB", "allocated blocks", "threads", "fds", "result")
    rows = []
    for r in results:
        b, a = r.before, r.after
        figures = (
            ("-",) * 4
            if b is None or a is None
            else (
                f"{b.rss / MB:.1f} -> {a.rss / MB:.1f}",
                f"{b.blocks} -> {a.blocks}",
                f"{b.threads} -> {a.threads}",
                f"{b.fds} -> {a.fds}",
            )
        )
        rows.append((r.name, str(r.iterations), f"{r.seconds:.0f}s", *figures, "ok" if r.ok else "FAILED"))
    widths = [max(len(row[i]) for row in [head, *rows]) for i in range(len(head))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip() for row in [head, *rows]]
    lines.insert(1, "  ".join("-" * w for w in widths))
    lines += ["", "What each scenario checked (the counts include the warm-up batch):"]
    for r in results:
        lines.append(f"{r.name}: {r.checked or 'did not finish'}")
        lines += [f"    FAILED: {problem}" for problem in r.problems]
    return "\n".join(lines)
