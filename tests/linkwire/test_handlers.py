"""What all 46 message handlers share: names, order, docstrings, decoration, the dict check, forwarding."""

import pytest

from fake_window import FORWARDED, client, handle, window  # noqa: F401  (fixtures)
from zentrivo_master.ide.gui import linkwire

# (handler suffix, message type it serves), in class-body order.
HANDLERS = [
    ("workbook_connected", "workbook_connected"),
    ("workbook_disconnected", "workbook_disconnected"),
    ("workbook_name_changed", "workbook_name_changed"),
    ("workbook_list", "workbook_list"),
    ("module_content", "module_content"),
    ("module_deleted", "module_deleted"),
    ("module_saved", "module_saved"),
    ("module_list", "module_list"),
    ("all_modules", "all_modules"),
    ("pip_output", "pip_output"),
    ("package_versions_response", "get_package_versions_response"),
    ("package_extras_response", "get_package_extras_response"),
    ("package_info_response", "get_package_info_response"),
    ("workbook_packages_update", "workbook_packages_update"),
    ("package_install_progress", "package_install_progress"),
    ("package_installation_complete", "package_installation_complete"),
    ("resolved_deps_response", "resolved_deps_response"),
    ("package_paths_updated", "package_paths_updated"),
    ("log_to_console", "log_to_console"),
    ("stdout", "stdout"),
    ("stderr", "stderr"),
    ("result_output", "result_output"),
    ("execution_result", "execution_result"),
    ("completion_response", "completion_response"),
    ("signature_help_response", "signature_help_response"),
    ("hover_response", "hover_response"),
    ("diagnostic_response", "diagnostic_response"),
    ("event_manager_state", "event_manager_state"),
    ("register_handler_result", "register_handler_result"),
    ("unregister_handler_result", "unregister_handler_result"),
    ("save_event_config_response", "save_event_config_response"),
    ("validate_handler_response", "validate_handler_response"),
    ("published_functions_state", "published_functions_state"),
    ("object_registry_update", "object_registry_update"),
    ("object_registry_response", "object_registry_response"),
    ("debug_paused", "debug_paused"),
    ("debug_exception", "debug_exception"),
    ("debug_resumed", "debug_resumed"),
    ("debug_terminated", "debug_terminated"),
    ("debug_evaluate_result", "debug_evaluate_result"),
    ("all_settings_response", "all_settings_response"),
    ("settings_response", "settings_response"),
    ("setting_saved", "setting_saved"),
    ("show_ide", "show_ide"),
    ("watchdog_info", "watchdog_info"),
    ("message_ide", "message_ide"),
]
FROM_BUSINESS_LAYER = {"show_ide", "watchdog_info", "message_ide"}


def test_the_46_handlers_stand_in_class_body_order():
    members = [
        name for name in vars(linkwire.WebSocketClient) if name.startswith("_handle_") and name != "_handle_message"
    ]  # the dispatcher is no handler
    assert members == [f"_handle_{suffix}" for suffix, _ in HANDLERS]


@pytest.mark.parametrize("suffix, message_type", HANDLERS)
def test_handler_is_decorated_and_names_its_message_type(suffix, message_type):
    member = vars(linkwire.WebSocketClient)[f"_handle_{suffix}"]
    body = member.__wrapped__
    assert body.__qualname__ == f"WebSocketClient._handle_{suffix}"
    tail = " from business layer." if suffix in FROM_BUSINESS_LAYER else "."
    assert body.__doc__ == f"Handle {message_type} message{tail}"
    assert member.__doc__ == body.__doc__


@pytest.mark.parametrize("suffix", [suffix for suffix, _ in HANDLERS])
def test_handler_refuses_anything_but_a_dict_before_its_body_runs(client, window, suffix):
    with pytest.raises(TypeError) as info:
        handle(client, suffix, [("workbook_id", "wb1")])
    assert str(info.value) == "Argument 'data' has incorrect type (expected dict, got list)"
    assert window.calls == []


class Message(dict):
    pass


@pytest.mark.parametrize(
    "data, type_name", [(None, "NoneType"), ('{"content": "x"}', "str"), (Message(content="x"), "Message")]
)
def test_none_strings_and_dict_subclasses_are_refused_too(client, window, data, type_name):
    with pytest.raises(TypeError, match=rf"expected dict, got {type_name}\)"):
        handle(client, "stdout", data)
    assert window.calls == []


def test_handler_binds_exactly_one_data_argument(client, window):
    body = linkwire.WebSocketClient._handle_stdout.__wrapped__
    body(client, data={"content": "by keyword"})
    with pytest.raises(TypeError, match=r"WebSocketClient\._handle_stdout\(\) takes 2 positional arguments"):
        body(client, {}, {})
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'data'"):
        body(client)
    assert len(window.calls) == 1


@pytest.mark.parametrize("method", FORWARDED)
def test_forwarding_handler_hands_the_message_itself_to_the_window(client, window, method):
    data = {"type": "whatever", "request_id": "r1", "payload": [1, 2]}
    assert getattr(linkwire.WebSocketClient, method).__wrapped__(client, data) is None
    assert window.calls == [(method, (data,), {})]
    assert window.calls[0][1][0] is data


def test_handlers_read_the_window_from_the_client_at_call_time(client):
    from fake_window import FakeWindow

    replacement = FakeWindow()
    client.main_window = replacement
    handle(client, "show_ide", {})
    assert replacement.calls == [("show_and_focus", (), {})]


def test_module_globals_are_looked_up_when_the_handler_runs(client, window, monkeypatch):
    class Levels:
        SIMPLE, DETAILED = "simple level", "detailed level"

    class Logger:
        lines = []

        def __getattr__(self, level):
            return lambda text: self.lines.append((level, text))

    monkeypatch.setattr(linkwire, "OutputLevel", Levels)
    monkeypatch.setattr(linkwire, "logger", Logger())
    handle(client, "stdout", {"content": "out"})
    handle(client, "show_ide", {})
    assert window.console() == [("out", "#4daafc", "simple level")]
    assert Logger.lines == [("info", "[IDE] Received show_ide message")]


NAN = float("nan")  # a JSON id can be NaN, which equals nothing, not even itself


class SaysIdeButDiffers(str):
    """A source whose == and != both say yes: only a != test hides it."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return True

    __hash__ = str.__hash__


def debugging_nan(window):
    window._debug_active, window._current_debug_workbook = True, NAN


def showing_nan(window):
    window.package_manager.current_workbook = NAN


def ide_only(window):
    window._console_source_filter = "ide_only"


@pytest.mark.parametrize(
    "setup, name, data, unexpected",
    [
        pytest.param(debugging_nan, "workbook_disconnected", {"workbook_id": NAN}, "_debug_stop", id="same-object-nan"),
        pytest.param(
            showing_nan,
            "package_install_progress",
            {"workbook_id": NAN, "package_name": "numpy", "status": "installed"},
            "package_manager.update_package_status",
            id="panel-nan",
        ),
        pytest.param(
            ide_only,
            "stdout",
            {"source": SaysIdeButDiffers("ide"), "content": "x"},
            "log_to_console",
            id="source-not-equal",
        ),
    ],
)
def test_comparisons_are_the_operators_own_answer(client, window, setup, name, data, unexpected):
    setup(window)
    handle(client, name, data)
    assert unexpected not in [call for call, _, _ in window.calls]


class HostFailure(Exception):
    pass


def fail(*args, **kwargs):
    raise HostFailure("panel gone")


@pytest.mark.parametrize(
    "name, data, failing, done",
    [
        (
            "workbook_name_changed",
            {"workbook_id": "wb1", "new_name": "B"},
            ("function_publisher", "update_workbook_name"),
            ["_update_workbook_name", "event_manager.update_workbook_name"],
        ),
        ("stderr", {"content": "boom"}, (None, "log_to_console"), []),
        ("workbook_disconnected", {"workbook_id": "wb1"}, ("project_explorer", "remove_workbook"), []),
    ],
)
def test_a_failing_step_ends_the_handler_and_the_steps_before_stay_done(client, window, name, data, failing, done):
    owner, method = failing
    setattr(getattr(window, owner) if owner else window, method, fail)
    window._module_cache["wb1"] = {}
    with pytest.raises(HostFailure):
        handle(client, name, data)
    assert [call for call, _, _ in window.actions()] == done
    assert "wb1" in window._module_cache  # later steps never ran
