// Package management handlers: installation progress, package lists and index answers for the package panel.
#include "handler_support.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;
using pyglue::truthy;

// Most answers concern one workbook and matter only while the package panel shows that workbook.
bool shown_in_package_panel(const Message& m, const Ref& workbook_id) {
    // Asks the package manager which workbook it currently shows and compares that with the given
    // id, so answers for any other workbook are left out of the panel.
    Ref current = pyglue::call_method(m.window_member("package_manager"), "get_current_workbook");
    return equals(current, workbook_id);
}

// Runs whichever workbook the panel shows: the caches are updated through the package manager's
// update_caches signal, passing the four message fields as received.
void workbook_packages_update(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    Ref packages = m.get("packages");
    // Without packages the errors default to None as well; with packages they default to an empty
    // dict, so a sender that omits both gets None for both.
    Ref package_errors = m.get("package_errors", packages.is_none() ? pyglue::none() : pyglue::new_dict());
    Ref python_paths = m.get("python_paths");

    pyglue::log(m.module(), "info", fstring("[PYTHON_PATH] Received workbook_packages_update for {}", workbook_id));
    pyglue::log(m.module(), "info", fstring("[PYTHON_PATH] python_paths in message: {}", python_paths));
    Ref update_caches = pyglue::getattr(m.window_member("package_manager"), "update_caches");
    pyglue::call_method(update_caches, "emit", workbook_id, packages, package_errors, python_paths);
}

void package_install_progress(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    Ref package_name = m.get("package_name");
    Ref status = m.get("status");
    Ref error = m.get("error", pyglue::str(""));
    // A message missing any of the three fields, or carrying an empty one, changes nothing, not
    // even the pip log.
    if (!truthy(workbook_id) || !truthy(package_name) || !truthy(status)) return;

    // Only the panel's status is limited to the shown workbook; the pip log line below is written
    // whichever workbook the progress is for.
    if (shown_in_package_panel(m, workbook_id)) {
        pyglue::call_method(m.window_member("package_manager"), "update_package_status", package_name, status, error);
    }
    Ref line;
    if (equals(status, "installing")) {
        line = fstring("Installing {}...", package_name);
    } else if (equals(status, "installed")) {
        line = fstring("Successfully installed {}", package_name);
    } else if (equals(status, "error")) {
        line = fstring("Error installing {}: {}", package_name, error);
    } else {
        // An unrecognised status gets no log line, although a shown panel has already received it
        // as its status.
        return;
    }
    pyglue::call_method(m.window_member("package_manager"), "log_pip_output", line);
}

void package_installation_complete(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    Ref message = m.get("message", pyglue::str("Installation complete."));
    // Without a workbook id the completion is dropped; a missing message falls back to the default
    // text.
    if (!truthy(workbook_id)) return;

    if (shown_in_package_panel(m, workbook_id)) {
        // The completion line is written in green, and only when the panel shows the finished
        // workbook.
        pyglue::call_method(m.window_member("package_manager"), "log_pip_output_colored", message,
                            pyglue::str("#2ECC71"));
    }
}

void resolved_deps_response(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    // Dependencies default to an empty list, so the popup still opens for a shown workbook when
    // the answer carries none.
    Ref deps = m.get("deps", pyglue::new_list());
    if (!truthy(workbook_id)) return;

    if (shown_in_package_panel(m, workbook_id)) {
        pyglue::call_method(m.window_member("package_manager"), "show_resolved_deps_popup", deps);
    }
}

}  // namespace

// Registers each handler name on the class. add pairs a name with one of this file's functions,
// and add_forwarder names only the handler; both receive the thread-hop object.
void add_package_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) {
    HandlerGroup group(cls, run_in_qt_thread);
    group.add_forwarder<"_handle_pip_output">("Handle pip_output message.");
    group.add_forwarder<"_handle_package_versions_response">("Handle get_package_versions_response message.");
    group.add_forwarder<"_handle_package_extras_response">("Handle get_package_extras_response message.");
    group.add_forwarder<"_handle_package_info_response">("Handle get_package_info_response message.");
    group.add<"_handle_workbook_packages_update", workbook_packages_update>("Handle workbook_packages_update message.");
    group.add<"_handle_package_install_progress", package_install_progress>("Handle package_install_progress message.");
    group.add<"_handle_package_installation_complete", package_installation_complete>(
        "Handle package_installation_complete message.");
    group.add<"_handle_resolved_deps_response", resolved_deps_response>("Handle resolved_deps_response message.");
    group.add_forwarder<"_handle_package_paths_updated">("Handle package_paths_updated message.");
}

}  // namespace linkwire
