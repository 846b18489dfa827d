import pathlib
import sys

# The demo's window is imported as demo.ide_window from the repository's top folder.
REPO = pathlib.Path(__file__).resolve().parents[2]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))
