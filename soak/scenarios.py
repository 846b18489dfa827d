"""Every soak scenario, in the order dev/soak runs them."""

from soak import cratewatch_scenarios, linkwire_scenarios

SCENARIOS = [*linkwire_scenarios.SCENARIOS, *cratewatch_scenarios.SCENARIOS]
