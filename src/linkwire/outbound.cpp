// Outbound messages from any thread, and the request/response correlation with its timeouts.
#include "client.hpp"

#include "loop_handoff.hpp"
#include "pyglue/coro.hpp"

#include <optional>

namespace linkwire {

namespace {

using pyglue::call;
using pyglue::call_method;
using pyglue::getattr;
using pyglue::global;
using pyglue::Ref;
using pyglue::setattr;
using pyglue::truthy;

using pyglue::Param;
constexpr auto dict_message_params = pyglue::params(Param::dict("message"));
constexpr auto str_message_params = pyglue::params(Param::str("message"));
constexpr auto send_and_wait_params =
    pyglue::params(Param::dict("message"), Param::object("callback"), Param::str("response_type").or_none(),
                   Param::real("timeout").with_default());
constexpr auto check_timeout_params = pyglue::params(Param::str("request_id"), Param::real("timeout"));

// The coroutine bodies of _async_send, _async_send_text and _check_timeout (defined below).
pyglue::Coro send_json_frame(Ref module, Ref self, Ref message);
pyglue::Coro send_text_frame(Ref module, Ref self, Ref message);
pyglue::Coro check_timeout_body(Ref module, Ref self, Ref request_id, Ref timeout);
Ref send_message(PyObject* module, PyObject* self, PyObject* message);

// The methods that the sends call without the Python call while they are the class's own.
constexpr auto async_send = pyglue::own_coroutine_of<dict_message_params, send_json_frame>("_async_send");
constexpr auto async_send_text = pyglue::own_coroutine_of<str_message_params, send_text_frame>("_async_send_text");
constexpr auto check_timeout = pyglue::own_coroutine_of<check_timeout_params, check_timeout_body>("_check_timeout");
constexpr auto send_message_method = pyglue::own_method_of<dict_message_params, send_message>("send_message");

void warn_not_connected(PyObject* module) {
    pyglue::log(module, "warning", pyglue::str("[WebSocketClient] Cannot send message: not connected"));
}

// asyncio.run_coroutine_threadsafe(self.<coroutine_method>(argument...), self._loop), the future dropped,
// evaluated in that order; the class's own coroutine method is called without a bound method while it
// is not replaced, and asyncio's own function is run as its steps (loop_handoff.hpp). False
// when the loop has already been closed (the client was stopped): the coroutine is closed unstarted,
// so nothing is left behind un-awaited.
template <class... A>
bool hand_to_loop(PyObject* module, PyObject* self, const pyglue::OwnMethod& coroutine_method, const A&... argument) {
    Ref run_threadsafe = getattr(global(module, "asyncio"), "run_coroutine_threadsafe");
    Ref coroutine = pyglue::call_own_method(self, coroutine_method, argument...);
    Ref loop = getattr(self, "_loop");
    try {
        run_threadsafe_dropped(run_threadsafe.get(), coroutine.get(), loop.get());
        return true;
    } catch (pyglue::Error& e) {
        if (!e.matches(PyExc_RuntimeError) || !truthy(call_method(loop, "is_closed"))) throw;
    }
    call_method(coroutine, "close");
    return false;
}

// The steps shared by send_message and send_text_message: `coroutine_method` writes the frame. A
// closed loop drops the message as if the client were not connected.
void send_through_loop(PyObject* module, PyObject* self, const pyglue::OwnMethod& coroutine_method, PyObject* message) {
    if (!truthy(getattr(self, "_connected")) || !truthy(getattr(self, "ws"))) {
        warn_not_connected(module);
        return;
    }
    if (!truthy(getattr(self, "_loop"))) return;
    if (!hand_to_loop(module, self, coroutine_method, message)) warn_not_connected(module);
}

Ref send_message(PyObject* module, PyObject* self, PyObject* message) {
    send_through_loop(module, self, async_send, message);
    return pyglue::none();
}

// Writes one frame on the worker loop; a failure is logged and goes no further.
pyglue::Coro write_frame(Ref module, Ref self, Ref message, bool serialise) {
    if (!truthy(getattr(self, "ws"))) co_return pyglue::none();
    std::optional<pyglue::Error> error;
    try {
        Ref send = getattr(getattr(self, "ws"), "send");
        Ref frame = serialise ? call_method(global(module.get(), "json"), "dumps", message) : message;
        co_await call(send, frame);
    } catch (pyglue::Error& e) {
        error = std::move(e);
    }
    if (error) {
        pyglue::Handling handling(*error);
        pyglue::log(module.get(), "error", pyglue::fstring("[WebSocketClient] Send error: {}", error->exception()));
    }
    co_return pyglue::none();
}

pyglue::Coro send_json_frame(Ref module, Ref self, Ref message) { return write_frame(module, self, message, true); }

Ref send_text_message(PyObject* module, PyObject* self, PyObject* message) {
    send_through_loop(module, self, async_send_text, message);
    return pyglue::none();
}

Ref send_text_message_alias(PyObject*, PyObject* self, PyObject* message) {
    call_method(self, "send_text_message", message);
    return pyglue::none();
}

pyglue::Coro send_text_frame(Ref module, Ref self, Ref message) { return write_frame(module, self, message, false); }

Ref is_connected(PyObject*, PyObject* self) { return getattr(self, "_connected"); }

Ref send_and_wait_response(PyObject* module, PyObject* self, PyObject* message, PyObject* callback,
                           PyObject* response_type_arg, PyObject* timeout_arg) {
    Ref response_type = response_type_arg ? Ref::borrow(response_type_arg) : pyglue::none();
    Ref timeout = timeout_arg ? Ref::borrow(timeout_arg) : pyglue::real(30.0);

    Ref request_id = pyglue::get(message, "request_id");
    if (!truthy(request_id)) {
        Ref fresh = call_method(global(module, "uuid"), "uuid4");
        request_id = pyglue::str_of(fresh.get());
    }
    // Checked before anything is registered or sent: an id that is not a str could never be
    // matched or timed out, and would leave an entry behind for ever.
    pyglue::expect_str(request_id.get(), "request_id");
    pyglue::dict_set(message, "request_id", request_id);

    Ref entry = pyglue::new_dict();
    pyglue::dict_set(entry.get(), "callback", callback);
    pyglue::dict_set(entry.get(), "response_type", response_type);
    pyglue::check_int(PyObject_SetItem(getattr(self, "_pending_requests").get(), request_id.get(), entry.get()));

    pyglue::call_own_method(self, send_message_method, message);
    if (truthy(getattr(self, "_loop"))) hand_to_loop(module, self, check_timeout, request_id, timeout);
    return request_id;
}

pyglue::Coro check_timeout_body(Ref module, Ref self, Ref request_id, Ref timeout) {
    co_await call_method(global(module.get(), "asyncio"), "sleep", timeout);
    // The response may have come first; every removal happens on this thread, so the test and the
    // pop cannot be split by the dispatcher.
    if (!pyglue::contains(getattr(self, "_pending_requests"), request_id)) {
        co_return pyglue::none();
    }
    Ref entry = call_method(getattr(self, "_pending_requests"), "pop", request_id);
    Ref key = pyglue::str("callback");
    Ref callback = pyglue::check(PyObject_GetItem(entry.get(), key.get()));
    Ref notice = pyglue::new_dict();
    pyglue::dict_set(notice.get(), "error", pyglue::str("timeout"));
    pyglue::dict_set(notice.get(), "request_id", request_id);
    pyglue::dict_set(notice.get(), "message", pyglue::fstring("Request timed out after {}s", timeout));
    call_method(self, "_invoke_callback_in_qt_thread", callback, notice);
    co_return pyglue::none();
}

}  // namespace

void add_outbound_members(pyglue::ClassBuilder& cls) {
    cls.method(send_message_method,
               "Send a message to the server.\n"
               "\n"
               "        Thread-safe: can be called from Qt thread.\n"
               "        ");
    cls.method(async_send, nullptr);
    cls.method<str_message_params, send_text_message>(
        "send_text_message",
        "Send a raw text message to the server.\n"
        "\n"
        "        Thread-safe: can be called from Qt thread.\n"
        "        For backwards compatibility with existing code using websocket.sendTextMessage().\n"
        "        ");
    cls.method<str_message_params, send_text_message_alias>("sendTextMessage",
                                                            "Alias for send_text_message for backwards compatibility.");
    cls.method(async_send_text, nullptr);
    cls.method<pyglue::no_params, is_connected>("is_connected", "Check if connected to server.");
    cls.method<send_and_wait_params, send_and_wait_response>(
        "send_and_wait_response",
        "Send a message and register a callback for the response.\n"
        "\n"
        "        This is ASYNCHRONOUS - it does NOT block. The callback is called\n"
        "        when the response arrives (or on timeout).\n"
        "\n"
        "        Args:\n"
        "            message: The message to send (will add request_id if not present)\n"
        "            callback: Function to call with the response dict\n"
        "            response_type: Expected response message type (optional)\n"
        "            timeout: Timeout in seconds\n"
        "\n"
        "        Returns:\n"
        "            The request_id used for this request\n"
        "        ");
    cls.method(check_timeout, nullptr);
}

}  // namespace linkwire
