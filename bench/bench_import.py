"""Import cost of each module on its own, with the cost of importing its dependencies taken out.

    dev/bench import [--runs N] [--compare STAGE]

Each sample is a fresh interpreter that first imports everything the module imports (the same
names, so their cost is paid before the clock starts), then times `import` of the module alone.
Printed: the median, quartiles and minimum of the samples per module, in milliseconds, and beside
them, from the same kind of fresh interpreter, the import of a small extension module of the
standard library (`_bisect`) as the floor any compiled module pays to be found, loaded and
initialised. `--compare STAGE` also times the modules of another build's staging folder (for
example one of an earlier commit) in the same interleaved run, with the ratio of their medians.
"""

import argparse
import os
import statistics
import subprocess
import sys

# What each module's import brings in besides itself, "module" or "module:name,name" for a
# from-import (some packages create a name on its first access: PySide6 builds a class and its
# enums then), and the package that holds the module (the host application has it already), all
# done before the clock starts by import statements, as the application's own code does them, and
# twice, so that an import hook installed on the way (PySide's reads the source of each module it
# sees for the first time) has seen them all, as it has in the running application.
DEPENDENCIES = {
    "zentrivo_master.ide.gui.linkwire": [
        "asyncio",
        "json",
        "threading",
        "uuid",
        "typing:Callable,Dict,Optional,Any",
        "inspect",
        "websockets",
        "websockets.exceptions:ConnectionClosed",
        "PySide6.QtCore:QTimer",
        "PySide6.QtWidgets:QMessageBox",
        "zentrivo_master.ide.gui.utils.decorators_pyside6_threadsafe:run_in_qt_thread",
        "zentrivo_master.ide.gui.settings_actions:OutputLevel",
        "zentrivo_master.logging_config:get_logger",
        "zentrivo_master.ide.gui",
    ],
    "zentrivo_master.business_layer.packages.cratewatch": [
        "asyncio",
        "re",
        "sys",
        "importlib.metadata",
        "typing:List,Optional,Set,Dict,Any,Tuple",
        "inspect",
        "aiohttp",
        "unearth:PackageFinder",
        "packaging.specifiers:SpecifierSet",
        "packaging.version:Version",
        "zentrivo_master.logging_config:get_logger",
        "zentrivo_master.business_layer.packages",
    ],
    "_bisect": [],
}

SAMPLE = """
import importlib, sys, time
for _ in range(2):  # twice: the second time after any import hook of theirs is in place
    for dependency in {dependencies!r}:
        name, _, names = dependency.partition(":")
        exec(f"from {{name}} import {{names.replace(',', ', ')}}" if names else f"import {{name}}", {{}})
assert {module!r} not in sys.modules
start = time.perf_counter_ns()
importlib.import_module({module!r})
print(time.perf_counter_ns() - start)
"""


def sample(module, stage=None):
    code = SAMPLE.format(dependencies=DEPENDENCIES[module], module=module)
    env = dict(os.environ, QT_QPA_PLATFORM=os.environ.get("QT_QPA_PLATFORM", "offscreen"))
    if stage:
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(stage), env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)
    return int(out.stdout.split()[-1]) / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=31, help="fresh interpreters per module")
    parser.add_argument("--compare", metavar="STAGE", help="another build's staging folder, timed alongside")
    options = parser.parse_args()

    builds = {"": None} if not options.compare else {"": None, " (compared)": options.compare}
    samples = {(module, label): [] for module in DEPENDENCIES for label in builds}
    for _ in range(options.runs):  # interleaved, so drifts of the machine hit every module alike
        for module, label in samples:
            samples[module, label].append(sample(module, builds[label]))

    floor = statistics.median(samples["_bisect", ""])
    print(f"{'module':<64} {'median ms':>10} {'q1':>7} {'q3':>7} {'min':>7} {'/ floor':>8}")
    for (module, label), times in samples.items():
        if module == "_bisect" and label:
            continue
        q1, median, q3 = statistics.quantiles(times, n=4)
        print(f"{module + label:<64} {median:>10.3f} {q1:>7.3f} {q3:>7.3f} {min(times):>7.3f} {median / floor:>8.1f}")
    if options.compare:
        for module in DEPENDENCIES:
            if module != "_bisect":
                ratio = statistics.median(samples[module, ""]) / statistics.median(samples[module, " (compared)"])
                print(f"{module}: this build / compared build = {ratio:.2f}")


if __name__ == "__main__":
    main()
