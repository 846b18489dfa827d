"""What the sdist and the install step ship besides the modules: the license, the changelog and the type information."""

import importlib.util
import pathlib
import subprocess
import sys
import tarfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
MODULES = ["zentrivo_master.ide.gui.linkwire", "zentrivo_master.business_layer.packages.cratewatch"]
TYPE_INFO = [
    "src/linkwire/linkwire.pyi",
    "src/linkwire/py.typed",
    "src/cratewatch/cratewatch.pyi",
    "src/cratewatch/py.typed",
]


def test_sdist_carries_the_license_changelog_and_type_information(tmp_path):
    build = "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))"
    out = subprocess.run(
        [sys.executable, "-c", build, str(tmp_path)], cwd=REPO, capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    with tarfile.open(tmp_path / out.stdout.splitlines()[-1]) as sdist:
        root = sdist.getnames()[0].split("/")[0]
        files = {name.removeprefix(f"{root}/") for name in sdist.getnames()}
        pkg_info = sdist.extractfile(f"{root}/PKG-INFO").read().decode()
    assert {"LICENSE", "CHANGELOG.md", *TYPE_INFO} <= files
    headers = pkg_info.split("\n\n", 1)[0].splitlines()
    assert {"License-Expression: MIT", "License-File: LICENSE", "Classifier: Typing :: Typed"} <= set(headers)


def test_install_step_puts_each_stub_and_marker_beside_its_module(tmp_path):
    """The install rules that fill the wheel, run on the build the suite imports."""
    origins = {dotted: pathlib.Path(importlib.util.find_spec(dotted).origin) for dotted in MODULES}
    stage = origins[MODULES[0]].parents[3]
    if stage.name != "stage":
        pytest.skip("the modules are not imported from a build tree")
    subprocess.run(
        ["cmake", "--install", str(stage.parent), "--prefix", str(tmp_path)],
        check=True,
        capture_output=True,
        timeout=120,
    )
    for dotted, origin in origins.items():
        package, _, name = dotted.rpartition(".")
        folder = tmp_path / pathlib.Path(*package.split("."))
        assert {p.name for p in folder.iterdir()} == {origin.name, f"{name}.pyi", "py.typed"}
