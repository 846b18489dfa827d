"""What installing the package with each extra pulls in: resolved by pip against the tested versions' own metadata."""

import importlib.metadata
import json
import pathlib
import re
import subprocess
import sys
import tomllib
import zipfile

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

REPO = pathlib.Path(__file__).resolve().parents[2]
QT = {"pyside6", "pyside6-essentials", "pyside6-addons", "shiboken6"}


def metadata_wheel(folder: pathlib.Path, dist: importlib.metadata.Distribution) -> None:
    """A wheel that carries only `dist`'s metadata headers: enough for pip to resolve, nothing to install."""
    name = canonicalize_name(dist.metadata["Name"]).replace("-", "_")
    info = f"{name}-{dist.version}.dist-info"
    headers = dist.read_text("METADATA").split("\n\n", 1)[0] + "\n"
    with zipfile.ZipFile(folder / f"{name}-{dist.version}-py3-none-any.whl", "w") as wheel:
        wheel.writestr(f"{info}/METADATA", headers)
        wheel.writestr(
            f"{info}/WHEEL", "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
        )
        wheel.writestr(f"{info}/RECORD", f"{info}/METADATA,,\n{info}/WHEEL,,\n{info}/RECORD,,\n")


@pytest.fixture(scope="module")
def tested_versions(tmp_path_factory):
    """A find-links folder with the metadata of every distribution installed here (the locked set), so the
    resolution runs offline and sees exactly the versions the suite runs with."""
    folder = tmp_path_factory.mktemp("tested-versions")
    seen = set()
    for dist in importlib.metadata.distributions():
        name = canonicalize_name(dist.metadata["Name"])
        if name not in seen:
            seen.add(name)
            metadata_wheel(folder, dist)
    return folder


def resolve(extra: str, find_links: pathlib.Path, report: pathlib.Path) -> dict[str, str]:
    """The distributions `pip install .[extra]` would install into an empty environment, with their versions."""
    target = f"{REPO}[{extra}]" if extra else str(REPO)
    out = subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "install",
            "--isolated",
            "--dry-run",
            "--ignore-installed",
            "--no-index",
            "--find-links",
            str(find_links),
            "--no-build-isolation",
            "--quiet",
            "--report",
            str(report),
            target,
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr
    installed = json.loads(report.read_text())["install"]
    return {canonicalize_name(item["metadata"]["name"]): item["metadata"]["version"] for item in installed}


@pytest.mark.parametrize(
    ("extra", "pulled", "not_pulled"),
    [
        ("", set(), {"websockets", "aiohttp", "packaging", "unearth"} | QT),
        ("packages", {"aiohttp", "packaging", "unearth"}, {"websockets"} | QT),
        ("ide", {"websockets", "pyside6-essentials", "shiboken6"}, {"aiohttp", "unearth"}),
    ],
)
def test_each_extra_pulls_its_modules_packages_and_no_others(extra, pulled, not_pulled, tested_versions, tmp_path):
    resolved = resolve(extra, tested_versions, tmp_path / "report.json")
    assert "zentrivo-native" in resolved
    assert pulled <= resolved.keys()
    assert not not_pulled & resolved.keys()
    if not extra:
        assert resolved.keys() == {"zentrivo-native"}


def locked_versions() -> dict[str, str]:
    """The versions of requirements/lock.txt (every layer), from its `name==version \\` lines."""
    pins = re.findall(r"^([\w.-]+)==([^\s;\\]+)", (REPO / "requirements" / "lock.txt").read_text(), re.MULTILINE)
    assert pins, "no pinned version in requirements/lock.txt"
    return {canonicalize_name(name): version for name, version in pins}


def test_lower_bounds_are_the_tested_versions_and_the_readme_lists_them():
    """Each extra's lower bound is the version pinned in the lock, so the bound is a version the suite ran with."""
    extras = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    locked = locked_versions()
    readme = (REPO / "README.md").read_text()
    for extra, requirements in extras.items():
        for text in requirements:
            requirement = Requirement(text)
            (bound,) = requirement.specifier
            assert (bound.operator, bound.version) == (">=", locked[canonicalize_name(requirement.name)]), text
            row = rf"\|\s*`{extra}`\s*\|\s*{re.escape(requirement.name)}\s*\|\s*{re.escape(bound.version)}\s*\|"
            assert re.search(row, readme), f"README lists no tested version for {text} in {extra}"
