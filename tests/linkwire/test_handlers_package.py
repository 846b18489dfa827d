"""Package management handlers: the package panel hears about its own workbook, the pip log about all."""

import logging

import pytest

from fake_window import client, handle, window  # noqa: F401  (fixtures)

LOGGER = "zentrivo_master.ide.gui.linkwire"


@pytest.fixture
def panel(window):
    window.package_manager.current_workbook = "wb1"
    return window.package_manager


def test_workbook_packages_update_is_logged_and_emitted_whole(client, window, caplog):
    caplog.set_level(logging.DEBUG)
    packages, errors, paths = {"numpy": "2.0"}, {"bad": "oops"}, ["/site"]
    handle(
        client,
        "workbook_packages_update",
        {"workbook_id": "wb1", "packages": packages, "package_errors": errors, "python_paths": paths},
    )
    assert window.actions() == [("package_manager.update_caches.emit", ("wb1", packages, errors, paths), {})]
    assert all(a is b for a, b in zip(window.calls[0][1][1:], (packages, errors, paths), strict=True))
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("INFO", "[PYTHON_PATH] Received workbook_packages_update for wb1"),
        ("INFO", "[PYTHON_PATH] python_paths in message: ['/site']"),
    ]


@pytest.mark.parametrize(
    "data, emitted",
    [
        ({}, (None, None, None, None)),
        ({"workbook_id": "wb1", "packages": None}, ("wb1", None, None, None)),
        ({"workbook_id": "wb1", "packages": {}}, ("wb1", {}, {}, None)),
        ({"workbook_id": "wb1", "packages": {"a": "1"}, "package_errors": None}, ("wb1", {"a": "1"}, None, None)),
    ],
)
def test_package_errors_default_to_an_empty_dict_only_alongside_packages(client, window, data, emitted):
    handle(client, "workbook_packages_update", data)
    assert window.actions() == [("package_manager.update_caches.emit", emitted, {})]


@pytest.mark.parametrize(
    "data, status_update, pip_line",
    [
        ({"status": "installing"}, True, "Installing numpy..."),
        ({"status": "installed"}, True, "Successfully installed numpy"),
        ({"status": "error", "error": "no wheel"}, True, "Error installing numpy: no wheel"),
        ({"status": "error"}, True, "Error installing numpy: "),
        ({"status": "resolving"}, True, None),
        ({"status": "installing", "workbook_id": "wb2"}, False, "Installing numpy..."),
    ],
)
def test_install_progress_updates_the_shown_workbook_and_always_logs(
    client, window, panel, data, status_update, pip_line
):
    message = {"workbook_id": "wb1", "package_name": "numpy", **data}
    handle(client, "package_install_progress", message)
    expected = [("package_manager.update_package_status", ("numpy", data["status"], data.get("error", "")), {})]
    expected = expected if status_update else []
    if pip_line is not None:
        expected.append(("package_manager.log_pip_output", (pip_line,), {}))
    assert window.actions() == expected


@pytest.mark.parametrize(
    "data",
    [
        {"package_name": "numpy", "status": "installed"},
        {"workbook_id": "wb1", "package_name": "", "status": "installed"},
        {"workbook_id": "wb1", "package_name": "numpy"},
    ],
)
def test_install_progress_needs_workbook_package_and_status(client, window, panel, data):
    handle(client, "package_install_progress", data)
    assert window.calls == []


@pytest.mark.parametrize(
    "data, current, expected",
    [
        (
            {"workbook_id": "wb1", "message": "Done: 3 packages"},
            "wb1",
            [("package_manager.log_pip_output_colored", ("Done: 3 packages", "#2ECC71"), {})],
        ),
        (
            {"workbook_id": "wb1"},
            "wb1",
            [("package_manager.log_pip_output_colored", ("Installation complete.", "#2ECC71"), {})],
        ),
        ({"workbook_id": "wb1"}, "wb2", []),
        ({"message": "Done"}, None, []),
    ],
)
def test_installation_complete_is_shown_only_for_the_current_workbook(client, window, data, current, expected):
    window.package_manager.current_workbook = current
    handle(client, "package_installation_complete", data)
    assert window.actions() == expected


@pytest.mark.parametrize(
    "data, expected",
    [
        (
            {"workbook_id": "wb1", "deps": [{"name": "a"}]},
            [("package_manager.show_resolved_deps_popup", ([{"name": "a"}],), {})],
        ),
        ({"workbook_id": "wb1"}, [("package_manager.show_resolved_deps_popup", ([],), {})]),
        ({"workbook_id": "wb2", "deps": ["a"]}, []),
        ({"deps": ["a"]}, []),
    ],
)
def test_resolved_deps_popup_only_for_the_current_workbook(client, window, panel, data, expected):
    handle(client, "resolved_deps_response", data)
    assert window.actions() == expected
