"""inspect.signature() of every method, from stubs compiled only when a signature is first asked for.

Each case runs in a fresh interpreter, so what is checked is the first answer of a module just
imported, never one cached by an earlier test.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

MODULES = {
    "linkwire": "zentrivo_master.ide.gui.linkwire",
    "cratewatch": "zentrivo_master.business_layer.packages.cratewatch",
}

# What the modules answered when every stub was compiled at import; the answers must not change.
SIGNATURES = {
    "linkwire": {
        "WebSocketClient.__init__": "(self, main_window, host: str = 'localhost', port: int = 8000)",
        "WebSocketClient.start": "(self) -> None",
        "WebSocketClient.stop": "(self) -> None",
        "WebSocketClient._run_event_loop": "(self)",
        "WebSocketClient._connect_and_listen": "(self)",
        "WebSocketClient._reconnect": "(self)",
        "WebSocketClient.send_message": "(self, message: dict) -> None",
        "WebSocketClient._async_send": "(self, message: dict)",
        "WebSocketClient.send_text_message": "(self, message: str) -> None",
        "WebSocketClient.sendTextMessage": "(self, message: str) -> None",
        "WebSocketClient._async_send_text": "(self, message: str)",
        "WebSocketClient.is_connected": "(self) -> bool",
        "WebSocketClient.send_and_wait_response": "(self, message: dict, callback: Callable[[dict], NoneType], "
        "response_type: str | None = None, timeout: float = 30.0) -> str",
        "WebSocketClient._check_timeout": "(self, request_id: str, timeout: float)",
        "WebSocketClient._try_handle_response": "(self, message: dict) -> bool",
        "WebSocketClient._invoke_callback_in_qt_thread": "(self, callback: Callable, data: dict)",
        "WebSocketClient._setup_message_handlers": "(self) -> None",
        "WebSocketClient._handle_message": "(self, raw_message: str)",
        "WebSocketClient._on_connected": "(self)",
        "WebSocketClient._on_connected_qt": "(self)",
        "WebSocketClient._on_disconnected": "(self)",
        "WebSocketClient._on_disconnected_qt": "(self)",
        "WebSocketClient._on_reconnecting": "(self, attempt: int, delay: float)",
        "WebSocketClient._on_reconnecting_qt": "(self, attempt: int, delay: float)",
    },
    "cratewatch": {
        "PackageIndexClient.__init__": "(self, settings_manager)",
        "PackageIndexClient._get_session": "(self)",
        "PackageIndexClient.close": "(self)",
        "PackageIndexClient._normalize_name": "(self, name: str) -> str",
        "PackageIndexClient._get_current_distributions": "(self) -> Dict[str, importlib.metadata.Distribution]",
        "PackageIndexClient.clear_distributions_cache": "(self)",
        "PackageIndexClient.check_specifier_in_dist": "(self, package_name: str, version_spec: str, "
        "extras: List[str] | None = None) -> str | None",
        "PackageIndexClient._get_pip_settings": "(self) -> Dict[str, Any]",
        "PackageIndexClient._get_pip_api_list": "(self) -> List[Dict[str, str]]",
        "PackageIndexClient._normalize_url": "(self, url: str) -> str",
        "PackageIndexClient._get_api_pattern_for_index": "(self, index_url: str) -> str | None",
        "PackageIndexClient.find_repo_for_package": "(self, package_name: str) -> str | None",
        "PackageIndexClient.find_repo_for_package_version": "(self, package_name: str, version: str) -> str | None",
        "PackageIndexClient._package_exists_in_index": "(self, package_name: str, index_url: str) -> bool",
        "PackageIndexClient._package_version_exists_in_index": "(self, package_name: str, version: str, index_url: str) -> bool",
        "PackageIndexClient._package_version_exists_via_unearth": "(self, package_name: str, version: str, index_url: str) -> bool",
        "PackageIndexClient.get_versions": "(self, package_name: str, index_url: str | None = None) -> List[str]",
        "PackageIndexClient._get_versions_from_index": "(self, package_name: str, index_url: str) -> List[str]",
        "PackageIndexClient._get_versions_via_unearth": "(self, package_name: str, index_url: str) -> List[str]",
        "PackageIndexClient.get_extras": "(self, package_name: str, version: str, "
        "index_url: str | None = None) -> List[str]",
        "PackageIndexClient._get_extras_from_index": "(self, package_name: str, version: str, index_url: str) -> Set[str]",
        "PackageIndexClient._get_extras_via_unearth": "(self, package_name: str, version: str, index_url: str) -> Set[str]",
        "PackageIndexClient.get_dependencies": "(self, package_name: str, version: str, "
        "index_url: str | None = None) -> List[Dict[str, Any]]",
        "PackageIndexClient._get_dependencies_from_index": "(self, package_name: str, version: str, index_url: str) -> List[Dict[str, Any]]",
        "PackageIndexClient._get_dependencies_via_unearth": "(self, package_name: str, version: str, index_url: str) -> List[Dict[str, Any]]",
        "PackageIndexClient._parse_requirement": "(self, req: str) -> Dict[str, Any] | None",
        "_dummy_metadata.get_all": "(self, *args, **kwargs)",
        "_dummy_dist.__init__": "(self, name, version)",
    },
}


def run(code):
    """Runs `code` in a fresh interpreter and returns what it printed, read as JSON."""
    env = dict(os.environ, QT_QPA_PLATFORM=os.environ.get("QT_QPA_PLATFORM", "offscreen"))
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, env=env
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("module", MODULES)
def test_every_method_shows_the_signature_it_always_had(module):
    expected = SIGNATURES[module]
    answers = run(f"""
        import importlib, inspect, json
        module = importlib.import_module({MODULES[module]!r})
        answers = {{}}
        for name in {list(expected)!r}:
            cls, member = name.split(".")
            answers[name] = str(inspect.signature(getattr(getattr(module, cls), member)))
        print(json.dumps(answers))
    """)
    assert answers == expected


def test_handlers_show_their_signature_through_the_decorator():
    answers = run("""
        import inspect, json
        from zentrivo_master.ide.gui.linkwire import WebSocketClient as C
        names = [n for n in vars(C) if n.startswith("_handle_") and n != "_handle_message"]
        print(json.dumps({n: str(inspect.signature(getattr(C, n))) for n in names}))
    """)
    assert len(answers) == 46 and set(answers.values()) == {"(self, data: dict)"}


def test_annotations_are_read_in_the_namespace_as_it_was_at_import():
    """Module globals rebound after the import do not change the annotations shown later."""
    answers = run("""
        import inspect, json
        from zentrivo_master.ide.gui import linkwire
        from zentrivo_master.business_layer.packages import cratewatch
        linkwire.Callable = linkwire.Optional = "rebound"
        cratewatch.List = cratewatch.Dict = None
        print(json.dumps([str(inspect.signature(linkwire.WebSocketClient.send_and_wait_response)),
                          str(inspect.signature(cratewatch.PackageIndexClient.get_dependencies))]))
    """)
    assert answers == [
        SIGNATURES["linkwire"]["WebSocketClient.send_and_wait_response"],
        SIGNATURES["cratewatch"]["PackageIndexClient.get_dependencies"],
    ]


def test_signature_attribute_behaves_as_on_a_def():
    """Read, assigned and deleted as on a function; an assignment made before the first read wins."""
    answers = run("""
        import inspect, json
        from zentrivo_master.ide.gui.linkwire import WebSocketClient as C
        start, stop = vars(C)["start"], vars(C)["stop"]
        stop.__signature__ = inspect.Signature()
        first = start.__signature__
        answers = [str(first), first is start.__signature__, str(inspect.signature(stop))]
        del start.__signature__
        answers.append(hasattr(start, "__signature__"))
        try:
            del start.__signature__
        except AttributeError:
            answers.append("AttributeError")
        print(json.dumps(answers))
    """)
    assert answers == ["(self) -> None", True, "()", False, "AttributeError"]


def test_first_reads_from_several_threads_agree():
    answers = run("""
        import inspect, json, threading
        from zentrivo_master.ide.gui.linkwire import WebSocketClient as C
        names = [n for n, m in vars(C).items() if callable(m) and not n.startswith("__")]
        seen, barrier = [], threading.Barrier(4)

        def read():
            barrier.wait()
            seen.append({n: str(inspect.signature(getattr(C, n))) for n in names})

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps([len(seen), all(s == seen[0] for s in seen), seen[0]["stop"]]))
    """)
    assert answers == [4, True, "(self) -> None"]


def test_annotations_are_those_of_the_equivalent_defs():
    """__annotate__ answers as a def's does, in each format, and the decorator's functools.wraps hands it
    to the wrapper; a method that declares nothing has none."""
    answers = run("""
        import annotationlib, json
        from typing import Callable, Optional
        from zentrivo_master.ide.gui.linkwire import WebSocketClient as C

        def send_and_wait_response(self, message: dict, callback: Callable[[dict], None],
                                   response_type: Optional[str] = None, timeout: float = 30.0) -> str: ...
        def _handle_stdout(self, data: dict): ...
        def _reconnect(self): ...

        answers = []
        for name, equivalent in [("send_and_wait_response", send_and_wait_response),
                                 ("_handle_stdout", _handle_stdout), ("_reconnect", _reconnect)]:
            for form in annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF, annotationlib.Format.STRING:
                ours = annotationlib.get_annotations(getattr(C, name), format=form)
                answers.append([name, form.name, repr(ours) == repr(annotationlib.get_annotations(equivalent,
                                                                                                  format=form))])
        wrapper = C._on_reconnecting_qt
        answers.append(repr(wrapper.__annotations__))
        print(json.dumps(answers))
    """)
    assert [a for a in answers[:-1] if not a[2]] == []
    assert answers[-1] == "{'attempt': <class 'int'>, 'delay': <class 'float'>}"
