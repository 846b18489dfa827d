// Console and execution handlers: program output, run outcomes and the Business Layer's own console lines.
#include "handler_support.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;
using pyglue::truthy;

// With the console set to "ide_only", output of code the add-in started stays hidden.
bool hidden_by_source_filter(const Message& m) {
    Ref source = m.get("source", pyglue::str("ide"));
    return equals(m.window_member("_console_source_filter"), "ide_only") && differs(source, "ide");
}

// The "content" text without the newlines around it; other white space is part of the output.
Ref content_line(const Message& m) {
    return pyglue::call_method(m.get("content", pyglue::str("")), "strip", pyglue::str("\n"));
}

void log_to_console(const Message& m) {
    Ref content = content_line(m);
    Ref color = m.get("color");
    if (!truthy(content)) return;
    console(m, content, color, Level::Detailed);
}

void stdout_output(const Message& m) {
    if (hidden_by_source_filter(m)) return;
    Ref content = content_line(m);
    if (!truthy(content)) return;
    console(m, content, "#4daafc", Level::Simple);
}

void stderr_output(const Message& m) {
    if (hidden_by_source_filter(m)) return;
    Ref content = content_line(m);
    if (!truthy(content)) return;
    console(m, content, "#ff6b6b", Level::Simple);
    pyglue::call_method(m.window(), "_show_error_light");
}

void result_output(const Message& m) {
    if (hidden_by_source_filter(m)) return;
    // An empty result is still a result: it is written as an empty line.
    console(m, content_line(m), "#4caf50", Level::Simple);
}

void execution_result(const Message& m) {
    if (hidden_by_source_filter(m)) return;
    Ref success = m.get("success", pyglue::boolean(false));
    Ref function_name = m.get("function_name", pyglue::str(""));
    if (truthy(success)) {
        Ref text = truthy(function_name) ? fstring("Execution completed successfully for {}()", function_name)
                                         : pyglue::str("Execution completed successfully");
        console(m, text, "#4caf50", Level::Simple);
    } else {
        Ref error = m.get("error", pyglue::str("Unknown error"));
        Ref text = truthy(function_name) ? fstring("Execution failed for {}(): {}", function_name, error)
                                         : fstring("Execution failed: {}", error);
        console(m, text, "#ff6b6b", Level::Simple);
    }
}

}  // namespace

void add_console_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) {
    HandlerGroup group(cls, run_in_qt_thread);
    group.add<"_handle_log_to_console", log_to_console>("Handle log_to_console message.");
    group.add<"_handle_stdout", stdout_output>("Handle stdout message.");
    group.add<"_handle_stderr", stderr_output>("Handle stderr message.");
    group.add<"_handle_result_output", result_output>("Handle result_output message.");
    group.add<"_handle_execution_result", execution_result>("Handle execution_result message.");
}

}  // namespace linkwire
