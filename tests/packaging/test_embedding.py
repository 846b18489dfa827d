"""The modules installed apart from the host's own `zentrivo_master` tree: found when the host's folders are
namespace packages or extend their path, missing when they are ordinary packages."""

import importlib.util
import pathlib
import shutil
import subprocess
import sys

import pytest

HOST = pathlib.Path(__file__).resolve().parents[2] / "host"
MODULES = ["zentrivo_master.ide.gui.linkwire", "zentrivo_master.business_layer.packages.cratewatch"]
INIT = {
    "ordinary": "",
    "extend_path": "__path__ = __import__('pkgutil').extend_path(__path__, __name__)\n",
}


def host_application(root: pathlib.Path, style: str) -> pathlib.Path:
    """The host's source tree (the stand-ins plus the modules' package folders), its folders made `style` packages."""
    shutil.copytree(HOST, root, ignore=shutil.ignore_patterns("__pycache__"))
    for dotted in MODULES:
        (root / pathlib.Path(*dotted.split(".")[:-1])).mkdir(parents=True, exist_ok=True)
    if style in INIT:
        for folder in [root / "zentrivo_master", *(root / "zentrivo_master").rglob("*/")]:
            (folder / "__init__.py").write_text(INIT[style])
    return root


def installed_apart(site: pathlib.Path) -> pathlib.Path:
    """The built modules in their own path entry, as a wheel installs them into site-packages."""
    for dotted in MODULES:
        origin = pathlib.Path(importlib.util.find_spec(dotted).origin)
        target = site / pathlib.Path(*dotted.split(".")[:-1])
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy2(origin, target)
    return site


@pytest.mark.parametrize("dotted", MODULES)
@pytest.mark.parametrize(
    ("style", "error"),
    [
        ("namespace", None),
        ("extend_path", None),
        ("ordinary", "ModuleNotFoundError: No module named '{dotted}'"),
    ],
)
def test_host_package_style_decides_whether_the_module_is_found(dotted, style, error, tmp_path):
    app = host_application(tmp_path / "app", style)
    site = installed_apart(tmp_path / "site")
    code = f"import sys; sys.path[:0] = [{str(app)!r}, {str(site)!r}]; import {dotted} as m; print(m.__file__)"
    out = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True, timeout=120)
    if error is None:
        assert out.returncode == 0, out.stderr
        assert out.stdout.startswith(str(site))
    else:
        assert out.returncode == 1
        assert out.stderr.splitlines()[-1] == error.format(dotted=dotted)
