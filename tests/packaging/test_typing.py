"""The modules' type information: the stubs beside them declare their namespaces, and mypy, finding them through
the packages' py.typed markers, accepts a host's correct use of both classes and rejects wrong calls."""

import ast
import importlib
import os
import pathlib
import re
import subprocess
import sys
import types

import pytest

HERE = pathlib.Path(__file__).resolve().parent
MODULES = ["zentrivo_master.ide.gui.linkwire", "zentrivo_master.business_layer.packages.cratewatch"]
MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
PLANTED = re.compile(r"#\s*E:\s*([\w-]+)")
MYPY_ERROR = re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$", re.MULTILINE)


def stub_names(stub: pathlib.Path) -> set[str]:
    """The names a stub gives its module: definitions, annotated globals and explicit re-exports (`import x as x`)."""
    names = set()
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(alias.asname for alias in node.names if alias.asname == alias.name.rpartition(".")[2])
    return names


@pytest.mark.parametrize("dotted", MODULES)
def test_stub_and_marker_sit_beside_the_module_and_declare_its_namespace(dotted):
    """A name added to the module (a `__version__`, a helper) or dropped from it must show in its stub."""
    module = importlib.import_module(dotted)
    folder = pathlib.Path(module.__file__).parent
    assert (folder / "py.typed").is_file()
    runtime = {name for name in vars(module) if name not in MODULE_DUNDERS}
    assert stub_names(folder / f"{dotted.rpartition('.')[2]}.pyi") == runtime


def stub_docstrings(stub: pathlib.Path) -> dict[str, str | None]:
    """The module's, each class's and each member's docstring in a stub, keyed "", "Class" and "Class.member"."""
    tree = ast.parse(stub.read_text())
    docs = {"": ast.get_docstring(tree, clean=False)}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            docs[node.name] = ast.get_docstring(node, clean=False)
            for member in node.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    docs[f"{node.name}.{member.name}"] = ast.get_docstring(member, clean=False)
    return docs


def runtime_docstrings(module: types.ModuleType) -> dict[str, str | None]:
    """The same for the module object: its classes, and their methods and properties (the descriptors a class body
    defines; not the __dict__ and __weakref__ slots Python adds)."""
    docs = {"": module.__doc__}
    for name, cls in vars(module).items():
        if isinstance(cls, type) and cls.__module__ == module.__name__:
            docs[name] = cls.__doc__
            for member, value in vars(cls).items():
                if hasattr(type(value), "__get__") and not isinstance(value, types.GetSetDescriptorType):
                    docs[f"{name}.{member}"] = getattr(cls, member).__doc__
    return docs


@pytest.mark.parametrize("dotted", MODULES)
def test_stub_docstrings_are_the_runtime_docstrings(dotted):
    """Editors show the stub's docstrings on hover: each is the runtime object's __doc__ to the character (signature
    line and indentation included), and a member without one at run time has none in the stub either."""
    module = importlib.import_module(dotted)
    stub = pathlib.Path(module.__file__).parent / f"{dotted.rpartition('.')[2]}.pyi"
    assert stub_docstrings(stub) == runtime_docstrings(module)


def planted_errors(path: pathlib.Path) -> set[tuple[int, str]]:
    lines = path.read_text().splitlines()
    return {(number, m.group(1)) for number, line in enumerate(lines, 1) if (m := PLANTED.search(line))}


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """mypy --strict over the two host scripts, run outside the repository as a host would (no project config);
    the modules and their stubs are found on the path the tests import them from."""
    work = tmp_path_factory.mktemp("mypy")
    path = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    scripts = [HERE / "host_typed_use.py", HERE / "host_typed_misuse.py"]
    out = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(work / "cache"),
            *map(str, scripts),
        ],
        cwd=work,
        env=os.environ | {"PYTHONPATH": path},
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert out.returncode in (0, 1), out.stdout + out.stderr
    errors = {}
    for m in MYPY_ERROR.finditer(out.stdout):
        errors.setdefault(pathlib.Path(m["file"]).name, set()).add((int(m["line"]), m["code"]))
    assert "error:" not in MYPY_ERROR.sub("", out.stdout), out.stdout  # every error line carries its code
    return errors


def test_host_use_of_both_classes_type_checks(mypy_errors):
    assert mypy_errors.get("host_typed_use.py", set()) == set()


def test_wrong_calls_are_rejected_with_their_error_codes(mypy_errors):
    assert mypy_errors.get("host_typed_misuse.py", set()) == planted_errors(HERE / "host_typed_misuse.py")
