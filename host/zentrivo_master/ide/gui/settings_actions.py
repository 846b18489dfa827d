"""Settings of the IDE window that other components read."""

import enum


class OutputLevel(enum.Enum):
    """How much the IDE console shows: SIMPLE lines always, DETAILED lines only in detailed mode."""

    SIMPLE = "simple"
    DETAILED = "detailed"
