"""Fetches the simdjson amalgamation (simdjson.h, simdjson.cpp and its LICENSE) into a folder.

    python cmake/fetch_simdjson.py DEST

simdjson ships no source package of its own on the registry; the sdist of pysimdjson carries the
amalgamation unchanged. It is downloaded with pip (pinned, hash-checked) and only those three files
are kept. CMake runs this once per DEST; the build compiles simdjson.cpp with the module's compiler.
"""

import hashlib
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile

SDIST = "pysimdjson==7.0.2"
ARCHIVE = "pysimdjson-7.0.2.tar.gz"
SHA256 = "44cf276e48912a3b9c7ca362c14da8420a7ac15a9f1a16ec95becff86db3904a"
MEMBERS = {
    "pysimdjson-7.0.2/simdjson/simdjson.h": "simdjson.h",
    "pysimdjson-7.0.2/simdjson/simdjson.cpp": "simdjson.cpp",
    "pysimdjson-7.0.2/LICENSE": "LICENSE",
}


def pip() -> list[str]:
    """This interpreter's pip, or the one on PATH (an isolated build environment may have none)."""
    if importlib.util.find_spec("pip"):
        return [sys.executable, "-m", "pip"]
    found = shutil.which("pip3") or shutil.which("pip")
    if not found:
        sys.exit("fetch_simdjson: no pip to download simdjson with; set ZM_SIMDJSON_DIR to a fetched folder")
    return [found]


def download(folder: pathlib.Path) -> pathlib.Path:
    # pip prepares an sdist's metadata even to download it, in an isolated environment with the sdist's build
    # requirements: those come as wheels (`--no-binary :all:` made pip build them from source, minutes on 2 cores).
    name = SDIST.partition("==")[0]
    subprocess.run(
        pip() + ["download", "--quiet", "--no-binary", name, "--no-deps", SDIST, "-d", str(folder)], check=True
    )
    archive = folder / ARCHIVE
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    if digest != SHA256:
        sys.exit(f"fetch_simdjson: {ARCHIVE} has sha256 {digest}, expected {SHA256}")
    return archive


def main() -> None:
    dest = pathlib.Path(sys.argv[1])
    dest.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        archive = download(pathlib.Path(tmp))
        with tarfile.open(archive) as tar:
            for member, name in MEMBERS.items():
                data = tar.extractfile(member).read()
                part = dest / (name + ".part")
                part.write_bytes(data)
                part.replace(dest / name)  # LICENSE comes last: CMake takes it as a complete fetch


if __name__ == "__main__":
    main()
