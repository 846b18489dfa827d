"""The lock files of requirements/: one resolution cut into layers, every pin hash-checked on install."""

import base64
import hashlib
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

REQUIREMENTS = pathlib.Path(__file__).resolve().parents[2] / "requirements"
LAYERS = ["run", "build", "test", "check", "release"]
# One requirement of a lock file: `name==version \`, then its `--hash=sha256:...` lines.
ENTRY = re.compile(r"^([\w.-]+)==(\S+)((?:\s*\\\n\s+--hash=sha256:[0-9a-f]{64})*)", re.MULTILINE)


def pins(path: pathlib.Path) -> dict[str, tuple[str, int]]:
    """name -> (version, number of hashes), for every requirement of a lock file."""
    entries = {canonicalize_name(m[1]): (m[2], m[3].count("--hash=")) for m in ENTRY.finditer(path.read_text())}
    requirement_lines = [line for line in path.read_text().splitlines() if line and not line[0].isspace()]
    requirement_lines = [line for line in requirement_lines if not line.startswith("#")]
    assert len(entries) == len(requirement_lines), f"{path.name} holds a line that is not a hashed pin"
    return entries


def top_level(layer: str) -> set[str]:
    lines = (REQUIREMENTS / f"{layer}.in").read_text().splitlines()
    return {canonicalize_name(Requirement(line).name) for line in lines if line.strip() and not line.startswith("#")}


def test_each_layer_is_the_common_resolution_cut_to_its_own_names_all_hashed():
    """A layer edited by hand, or compiled apart from the others, would install versions the suite never ran."""
    everything = pins(REQUIREMENTS / "lock.txt")
    covered = set()
    for layer in LAYERS:
        layer_pins = pins(REQUIREMENTS / f"{layer}.txt")
        assert top_level(layer) <= layer_pins.keys(), layer
        for name, (version, hashes) in layer_pins.items():
            assert hashes >= 1, f"{layer}: {name} has no hash"
            assert everything.get(name, (None,))[0] == version, f"{layer}: {name}=={version} is not the lock's"
        covered |= layer_pins.keys()
    assert covered == everything.keys(), "requirements/lock.txt pins what no layer installs"
    installer = pins(REQUIREMENTS / "installer.txt")
    assert top_level("installer") == installer.keys() and all(hashes for _, hashes in installer.values())


def tiny_wheel(folder: pathlib.Path) -> pathlib.Path:
    """A wheel of one empty module, made here, so that the installs below need no network."""
    path = folder / "zm_tiny-1.0-py3-none-any.whl"
    info = "zm_tiny-1.0.dist-info"
    files = {
        "zm_tiny.py": b"",
        f"{info}/METADATA": b"Metadata-Version: 2.1\nName: zm-tiny\nVersion: 1.0\n",
        f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }

    def record_line(name: str, data: bytes) -> str:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        return f"{name},sha256={digest},{len(data)}\n"

    record = "".join(record_line(name, data) for name, data in files.items()) + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
        wheel.writestr(f"{info}/RECORD", record)
    return path


def install(installer: str, lock: pathlib.Path, links: pathlib.Path, venv: pathlib.Path):
    """The install dev/env makes (uv) or a user's pip would make: hashes required, here from no index at all."""
    if installer == "pip":
        command = [sys.executable, "-m", "pip", "install", "--isolated", "--dry-run", "--ignore-installed"]
    else:
        uv = shutil.which("uv")
        if uv is None:
            pytest.skip("uv (dev/env's installer) is not on PATH")
        if not venv.exists():
            subprocess.run([uv, "venv", "--quiet", "--python", sys.executable, str(venv)], check=True, timeout=60)
        command = [
            uv,
            "pip",
            "install",
            "--python",
            str(venv / "bin" / "python"),
            "--cache-dir",
            str(venv.parent / "uv-cache"),
        ]
    command += ["--no-index", "--find-links", str(links), "--require-hashes", "-r", str(lock)]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("installer", ["uv", "pip"])
def test_a_lock_whose_hash_was_changed_by_hand_fails_the_install(installer, tmp_path):
    wheel = tiny_wheel(tmp_path)
    digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
    changed = digest[:-1] + ("0" if digest[-1] != "0" else "1")
    # Written as dev/lock writes a layer, so the format the installs read is the one the repository holds.
    good, bad = tmp_path / "good.txt", tmp_path / "bad.txt"
    good.write_text(f"zm-tiny==1.0 \\\n    --hash=sha256:{digest}\n    # via -r requirements/tiny.in\n")
    bad.write_text(good.read_text().replace(digest, changed))
    assert pins(good) == pins(bad) == {"zm-tiny": ("1.0", 1)}

    ok = install(installer, good, tmp_path, tmp_path / "venv-good")
    assert ok.returncode == 0, ok.stdout + ok.stderr

    refused = install(installer, bad, tmp_path, tmp_path / "venv-bad")
    assert refused.returncode != 0
    message = refused.stdout + refused.stderr
    assert changed in message and digest in message, message  # what the lock expected, and what the file has
    if installer == "pip":
        assert "THESE PACKAGES DO NOT MATCH THE HASHES FROM THE REQUIREMENTS FILE" in message, message
    else:
        assert "hash mismatch" in message.lower(), message
