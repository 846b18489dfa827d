// Workbook and module handlers: keep the explorer, the module caches and the editor tabs in step.
#include "handler_support.hpp"
#include "pyglue/imports.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;
using pyglue::truthy;

// Registers a newly connected workbook in the explorer and in both module caches, then reports it
// on the console.
void workbook_connected(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    Ref name = m.get("name");
    Ref modules = m.get("modules", pyglue::new_dict());
    // The key list is built before the id check. Modules default to an empty dict, so the list is
    // empty when the message carries none.
    Ref module_names = key_list(modules);
    if (!truthy(workbook_id)) return;

    pyglue::call_method(m.window_member("project_explorer"), "add_workbook", workbook_id, name);
    // The module list is set only when there is at least one module; otherwise the explorer keeps
    // whatever add_workbook gave the new entry.
    if (truthy(module_names)) {
        pyglue::call_method(m.window_member("project_explorer"), "set_modules", workbook_id, module_names);
    }
    // The window cache and the event manager receive the same mapping, keyed by workbook id.
    set_item(m.window_member("_module_cache"), workbook_id, modules);
    pyglue::call_method(m.window_member("event_manager"), "set_module_cache", workbook_id, modules);

    // An empty or missing name falls back to the id. For example, a name of "" and an id of "wb1"
    // print "Workbook connected: wb1".
    Ref display_name = truthy(name) ? name : workbook_id;
    console(m, fstring("Workbook connected: {}", display_name), Level::Detailed);
}

void workbook_disconnected(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    if (!truthy(workbook_id)) return;

    // The debugger stops only when it is active on this very workbook. Stopping comes before the
    // tabs close, so the debug session ends while its editor still exists.
    if (truthy(m.window_member("_debug_active")) && equals(m.window_member("_current_debug_workbook"), workbook_id)) {
        pyglue::log(m.module(), "info", fstring("[IDE] Stopping debugger - workbook {} disconnected", workbook_id));
        pyglue::call_method(m.window(), "_debug_stop");
    }
    pyglue::call_method(m.window_member("project_explorer"), "remove_workbook", workbook_id);
    pyglue::call_method(m.window(), "_close_tabs_for_workbook", workbook_id);

    // The workbook is dropped from all three per-workbook caches, including the synced hashes, so
    // a reconnection starts from an empty state.
    discard(m.window_member("_module_cache"), workbook_id);
    discard(pyglue::getattr(m.window_member("event_manager"), "_module_cache"), workbook_id);
    discard(m.window_member("_synced_module_hashes"), workbook_id);

    console(m, fstring("Workbook disconnected: {}", workbook_id), Level::Detailed);
}

void workbook_name_changed(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    Ref old_name = m.get("old_name");
    Ref new_name = m.get("new_name");
    // The old name may be missing; it is only used in the console line, where it is printed as it
    // stands.
    if (!truthy(workbook_id) || !truthy(new_name)) return;

    pyglue::call_method(m.window(), "_update_workbook_name", workbook_id, new_name);
    // Each of the four panels gets the same rename call, after the window's own rename.
    constexpr pyglue::Name panels[] = {"event_manager", "function_publisher", "object_inspector", "package_manager"};
    for (pyglue::Name panel : panels) {
        pyglue::call_method(m.window_member(panel), "update_workbook_name", workbook_id, new_name);
    }
    console(m, fstring("Workbook renamed: {} -> {}", old_name, new_name), Level::Detailed);
}

// Full resynchronisation: workbooks the server no longer lists leave the explorer, new ones join it;
// workbooks on both sides are left as they are.
void workbook_list(const Message& m) {
    Ref workbooks = m.get("workbooks", pyglue::new_list());
    Ref explorer_items = pyglue::getattr(m.window_member("project_explorer"), "_workbook_items");
    // The explorer's current workbook ids, taken as a set so they can be compared with the
    // server's list.
    Ref current_workbooks = pyglue::check(PySet_New(pyglue::call_method(explorer_items, "keys").get()));

    Ref new_workbooks_dict = pyglue::new_dict();     // id -> name
    Ref new_workbooks_modules = pyglue::new_dict();  // id -> module mapping
    // A dict entry supplies an id, a name and modules, and a dict without an id is skipped. Any
    // other entry is itself the id, with no name and no modules. For example, entries [{"id": "a",
    // "name": "A"}, "b"] checked against explorer ids {"b", "c"} add "a", remove "c" and leave
    // "b", including its name, unchanged.
    for_each(workbooks, [&](const Ref& entry) {
        if (PyDict_Check(entry.get())) {
            Ref wb_id = pyglue::get(entry, "id");
            if (wb_id.is_none()) return;
            set_item(new_workbooks_dict, wb_id, pyglue::get(entry, "name"));
            set_item(new_workbooks_modules, wb_id, pyglue::get(entry, "modules", pyglue::new_dict()));
        } else {
            // A bare entry is the workbook id itself.
            set_item(new_workbooks_dict, entry, pyglue::none());
            set_item(new_workbooks_modules, entry, pyglue::new_dict());
        }
    });
    Ref new_workbook_ids = pyglue::check(PySet_New(pyglue::call_method(new_workbooks_dict, "keys").get()));

    // This is set difference: ids the server lists that the explorer lacks.
    Ref added = pyglue::check(PyNumber_Subtract(new_workbook_ids.get(), current_workbooks.get()));
    for_each(added, [&](const Ref& wb_id) {
        Ref name = pyglue::get(new_workbooks_dict, wb_id);
        // For a bare entry the name is None here, both for the window and for the explorer.
        pyglue::call_method(m.window(), "set_workbook_name", wb_id, name);
        pyglue::call_method(m.window_member("project_explorer"), "add_workbook", wb_id, name);
        Ref modules = pyglue::get(new_workbooks_modules, wb_id, pyglue::new_dict());
        Ref module_names = key_list(modules);
        if (truthy(module_names)) {
            pyglue::call_method(m.window_member("project_explorer"), "set_modules", wb_id, module_names);
        }
        // Only the window's module cache is filled for an added workbook.
        set_item(m.window_member("_module_cache"), wb_id, modules);
    });

    // Unlike a disconnection, a workbook dropped from the list keeps its tabs and the debugger.
    Ref removed = pyglue::check(PyNumber_Subtract(current_workbooks.get(), new_workbook_ids.get()));
    // These are ids the explorer holds but the server no longer lists; their module caches and
    // synced hashes are dropped.
    for_each(removed, [&](const Ref& wb_id) {
        pyglue::call_method(m.window_member("project_explorer"), "remove_workbook", wb_id);
        discard(m.window_member("_module_cache"), wb_id);
        discard(m.window_member("_synced_module_hashes"), wb_id);
    });

    // The count is that of every received entry, including dict entries that were skipped for
    // lacking an id.
    console(m, fstring("Received workbook list: {} workbooks", pyglue::length(workbooks)), Level::Detailed);
}

// `from zentrivo_master.ide.gui.monaco_editor import MonacoEditor`, done when a module arrives as a
// function-level import would be.
Ref monaco_editor_class(const Message& m) {
    // The import runs on every module_content call, before the message fields are read.
    return pyglue::from_import(m.module(), "zentrivo_master.ide.gui.monaco_editor", "MonacoEditor");
}

// The deferred highlight holds the editor and the line as they were when it was scheduled.
PyObject* highlight_debug_line(PyObject* editor_and_line, PyObject*) noexcept {
    // The bound tuple carries the editor at index 0 and the line at index 1. These are the values
    // captured when the timer was scheduled, not those current when it fires.
    return pyglue::guard([&] {
        return pyglue::call_method(PyTuple_GET_ITEM(editor_and_line, 0), "set_debug_line",
                                   PyTuple_GET_ITEM(editor_and_line, 1));
    });
}
// With METH_NOARGS the bound tuple arrives as the first argument, and the timer calls it with no
// arguments of its own.
PyMethodDef highlight_debug_line_def = {"<lambda>", highlight_debug_line, METH_NOARGS, nullptr};

// A debugger pause can name a module that is not open yet; once it is, mark the paused line in its tab.
void show_pending_debug_line(const Message& m, const Ref& workbook_id, const Ref& module_name,
                             const Ref& editor_class) {
    if (!truthy(m.window_member("_pending_debug_line"))) return;
    Ref pending_line = m.window_member("_pending_debug_line");
    // A pending line for another workbook or module stays pending, to be checked again when its
    // module arrives.
    if (!equals(item(pending_line, "workbook_id"), workbook_id) ||
        !equals(item(pending_line, "module_name"), module_name)) {
        return;
    }
    Ref line = item(pending_line, "line");

    Ref tab_count = pyglue::call_method(m.window_member("editor_tabs"), "count");
    // A count that does not fit a Py_ssize_t raises OverflowError rather than looping over a wrong
    // count.
    Py_ssize_t count = PyNumber_AsSsize_t(tab_count.get(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) pyglue::raise_current();
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref index = pyglue::check(PyLong_FromSsize_t(i));
        Ref widget = pyglue::call_method(m.window_member("editor_tabs"), "widget", index);
        // Tabs that are not Monaco editors are skipped.
        if (!pyglue::isinstance(widget.get(), editor_class.get())) continue;
        Ref tab_title = pyglue::call_method(m.window_member("editor_tabs"), "tabText", index);
        // A trailing ".py" is cut from the tab title, so "calc.py" compares as "calc"; other
        // titles are compared unchanged.
        Ref tab_module = truthy(pyglue::call_method(tab_title, "endswith", pyglue::str(".py")))
                             ? pyglue::check(PySequence_GetSlice(tab_title.get(), 0, -3))
                             : tab_title;
        if (equals(tab_module, module_name) && equals(pyglue::getattr(widget, "workbook_id"), workbook_id)) {
            // The highlight waits DEBUG_LINE_HIGHLIGHT_DELAY_MS, and the editor and line are bound
            // now.
            Ref single_shot = pyglue::getattr(m.global("QTimer"), "singleShot");
            Ref delay = m.window_member("DEBUG_LINE_HIGHLIGHT_DELAY_MS");
            Ref editor_and_line = pyglue::check(PyTuple_Pack(2, widget.get(), line.get()));
            Ref callback = pyglue::check(PyCFunction_New(&highlight_debug_line_def, editor_and_line.get()));
            pyglue::call(single_shot, delay, callback);
            // Only the first matching tab is highlighted and recorded as the current debug editor.
            pyglue::setattr(m.window().get(), "_current_debug_editor", widget);
            break;
        }
    }
    // Once workbook and module match, the pending line is cleared even if no open tab matched.
    pyglue::setattr(m.window().get(), "_pending_debug_line", Py_None);
}

void module_content(const Message& m) {
    Ref editor_class = monaco_editor_class(m);
    Ref workbook_id = m.get("workbook_id");
    Ref module_name = m.get("module_name");
    Ref code = m.get("code");

    if (truthy(workbook_id) && truthy(module_name) && !code.is_none()) {
        // A workbook absent from the cache gets an empty module dict first, so the item lookup
        // below cannot fail.
        if (!pyglue::contains(m.window_member("_module_cache"), workbook_id)) {
            set_item(m.window_member("_module_cache"), workbook_id, pyglue::new_dict());
        }
        Ref workbook_modules =
            pyglue::check(PyObject_GetItem(m.window_member("_module_cache").get(), workbook_id.get()));
        set_item(workbook_modules, module_name, code);

        Ref set_module_cache = pyglue::getattr(m.window_member("event_manager"), "set_module_cache");
        // The event manager receives the workbook's whole module mapping, not just the module that
        // arrived.
        pyglue::call(set_module_cache, workbook_id,
                     pyglue::get(m.window_member("_module_cache"), workbook_id, pyglue::new_dict()));
        pyglue::call_method(m.window(), "add_editor_tab", module_name, code, workbook_id);
        console(m, fstring("Opened module: {}", module_name), Level::Detailed);

        // This runs after add_editor_tab, so the tab for this module can be found among the open
        // tabs.
        show_pending_debug_line(m, workbook_id, module_name, editor_class);
    } else if (code.is_none()) {
        console(m, fstring("Module not found: {}", module_name), "#ff6b6b", Level::Detailed);
    }
}

void module_deleted(const Message& m) {
    Ref module_name = m.get("module_name");
    // Without a success field the deletion counts as failed and is logged as a warning.
    Ref success = m.get("success", pyglue::boolean(false));
    if (truthy(success)) {
        pyglue::log(m.module(), "debug", fstring("Module '{}' deleted from Business Layer", module_name));
    } else {
        pyglue::log(m.module(), "warning", fstring("Failed to delete module '{}' from Business Layer", module_name));
    }
}

void module_saved(const Message& m) {
    Ref module_name = m.get("module_name");
    pyglue::log(m.module(), "debug", fstring("Module '{}' saved to Business Layer", module_name));
}

void module_list(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    // The module list goes to the explorer as received, an empty list by default, and the caches
    // are not touched.
    Ref modules = m.get("modules", pyglue::new_list());
    if (truthy(workbook_id)) {
        pyglue::call_method(m.window_member("project_explorer"), "set_modules", workbook_id, modules);
    }
}

void all_modules(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    Ref modules = m.get("modules", pyglue::new_dict());
    // An empty module mapping is ignored, so it never clears a workbook's cached modules.
    if (!truthy(workbook_id) || !truthy(modules)) return;

    set_item(m.window_member("_module_cache"), workbook_id, modules);
    pyglue::call_method(m.window_member("event_manager"), "set_module_cache", workbook_id, modules);
    Ref set_modules = pyglue::getattr(m.window_member("project_explorer"), "set_modules");
    // The explorer gets only the module names, while both caches get the full mapping.
    pyglue::call(set_modules, workbook_id, key_list(modules));
}

}  // namespace

// Registers each workbook and module handler under its class method name, each one tied to the
// same thread-hop object.
void add_workbook_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) {
    HandlerGroup group(cls, run_in_qt_thread);
    group.add<"_handle_workbook_connected", workbook_connected>("Handle workbook_connected message.");
    group.add<"_handle_workbook_disconnected", workbook_disconnected>("Handle workbook_disconnected message.");
    group.add<"_handle_workbook_name_changed", workbook_name_changed>("Handle workbook_name_changed message.");
    group.add<"_handle_workbook_list", workbook_list>("Handle workbook_list message.");
    group.add<"_handle_module_content", module_content>("Handle module_content message.");
    group.add<"_handle_module_deleted", module_deleted>("Handle module_deleted message.");
    group.add<"_handle_module_saved", module_saved>("Handle module_saved message.");
    group.add<"_handle_module_list", module_list>("Handle module_list message.");
    group.add<"_handle_all_modules", all_modules>("Handle all_modules message.");
}

}  // namespace linkwire
