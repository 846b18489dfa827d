"""The built extension modules: what they export and that each stands on its own."""

import pathlib
import shutil
import subprocess
import sys

import pytest

MODULES = {
    "linkwire": "zentrivo_master/ide/gui",
    "cratewatch": "zentrivo_master/business_layer/packages",
}
HOST = pathlib.Path(__file__).resolve().parents[1] / "host"


def built_module(name):
    """The shared library that this test run imports for `name`."""
    package = MODULES[name].replace("/", ".")
    out = subprocess.run(
        [sys.executable, "-c", f"import importlib.util as u; print(u.find_spec('{package}.{name}').origin)"],
        check=True,
        capture_output=True,
        text=True,
    )
    return pathlib.Path(out.stdout.strip())


@pytest.mark.parametrize("name", MODULES)
def test_module_exports_only_its_init_function(name):
    lines = subprocess.run(
        ["nm", "-D", "--defined-only", str(built_module(name))], check=True, capture_output=True, text=True
    ).stdout.splitlines()
    assert [line.split()[-1] for line in lines] == [f"PyInit_{name}"]


@pytest.mark.parametrize("name", MODULES)
def test_module_copied_alone_into_another_tree_imports(name, tmp_path):
    """The shared C++ layer is compiled into each module: no companion library is needed."""
    tree = tmp_path / "app"
    shutil.copytree(HOST, tree)
    target = tree / MODULES[name]
    target.mkdir(parents=True, exist_ok=True)
    shutil.copy2(built_module(name), target)
    dotted = MODULES[name].replace("/", ".") + "." + name
    code = f"import {dotted} as m; print(m.__file__)"
    out = subprocess.run(
        [sys.executable, "-I", "-c", f"import sys; sys.path[:0] = [{str(tree)!r}]; {code}"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().startswith(str(target))
