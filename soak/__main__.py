"""dev/soak: runs the long-run scenarios and prints the figures before and after each.

    python -m soak [--seconds N | --batches K] [--scale F] [--short] [NAME ...]

NAME picks scenarios by a part of their name ("frames", "cratewatch"); all run by default.
The exit status is 1 when a scenario found a fault or grew beyond its bounds.
"""

from __future__ import annotations

import argparse
import sys

from soak import runner
from soak.scenarios import SCENARIOS


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="dev/soak", description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", metavar="NAME", help="run only scenarios whose name contains NAME")
    parser.add_argument("--seconds", type=float, help="measured time per scenario (batches repeat until it is up)")
    parser.add_argument("--batches", type=int, default=3, help="measured batches per scenario (default 3)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the iterations of a batch")
    parser.add_argument("--short", action="store_true", help="the short batches CI runs, one measured batch each")
    parser.add_argument("--verbose", action="store_true", help="print the growth after each measured batch")
    args = parser.parse_args(argv)

    def progress(iterations, grown):
        print(
            f"    after {iterations}: RSS {grown.rss / runner.MB:+.1f} MB, blocks {grown.blocks:+d}, "
            f"threads {grown.threads:+d}, fds {grown.fds:+d}",
            flush=True,
        )

    chosen = [s for s in SCENARIOS if not args.names or any(n in s.name for n in args.names)]
    if not chosen:
        parser.error(f"no scenario matches {args.names}; there are: {', '.join(s.name for s in SCENARIOS)}")
    results = []
    for scenario in chosen:
        batch = max(1, round((scenario.short if args.short else scenario.batch) * args.scale))
        print(
            f"{scenario.name}: warm-up batch of {batch}, then "
            + (f"{args.seconds:.0f} s" if args.seconds else f"{1 if args.short else args.batches} batches"),
            flush=True,
        )
        results.append(
            runner.run(
                scenario,
                batch,
                batches=1 if args.short else args.batches,
                seconds=None if args.short else args.seconds,
                progress=progress if args.verbose else None,
            )
        )
    print()
    print(runner.table(results))
    return 0 if all(r.ok for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
