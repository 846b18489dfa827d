"""Long-run scenarios for both modules, with the figures that show whether a process stays flat.

`dev/soak` runs them for a set time or count and prints a table; tests/soak runs a short batch of
each in CI and asserts the same properties.
"""
