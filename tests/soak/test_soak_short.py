"""A short run of every soak scenario (soak/): what each checks holds, and the process stays flat.

Each scenario runs a warm-up batch and then one equal batch; only the growth over the second
counts, per iteration, so the bounds hold on a busy machine. Under the sanitizers the interpreter
allocates with malloc and the block count and resident size say nothing; descriptors, threads and
every property the scenario checks are still judged.
"""

import os

import pytest

from soak import runner
from soak.scenarios import SCENARIOS

SANITIZED = os.environ.get("PYTHONMALLOC") == "malloc"


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.name.replace(" ", "-") for s in SCENARIOS])
def test_a_short_soak_holds_and_stays_flat(scenario, qapp):
    result = runner.run(scenario, scenario.short, memory=not SANITIZED)
    assert result.ok, "\n" + runner.table([result])
