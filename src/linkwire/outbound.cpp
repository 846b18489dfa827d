// Outbound messages from any thread, and the request/response correlation with its timeouts.
#include "client.hpp"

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

void warn_not_connected(PyObject* module) {
    log(module, "warning", pyglue::str("[WebSocketClient] Cannot send message: not connected"));
}

// asyncio.run_coroutine_threadsafe(self.<coroutine_name>(argument...), self._loop), the future dropped,
// evaluated in that order. False when the loop has already been closed (the client was stopped): the
// coroutine is closed unstarted, so nothing is left behind un-awaited.
template <class... A>
bool hand_to_loop(PyObject* module, PyObject* self, const char* coroutine_name, const A&... argument) {
    Ref run_threadsafe = getattr(global(module, "asyncio"), "run_coroutine_threadsafe");
    Ref coroutine = call_method(self, coroutine_name, argument...);
    Ref loop = getattr(self, "_loop");
    try {
        call(run_threadsafe, coroutine, loop);
        return true;
    } catch (pyglue::Error& e) {
        if (!e.matches(PyExc_RuntimeError) || !truthy(call_method(loop, "is_closed"))) throw;
    }
    call_method(coroutine, "close");
    return false;
}

// The steps shared by send_message and send_text_message: `coroutine_name` writes the frame. A
// closed loop drops the message as if the client were not connected.
void send_through_loop(PyObject* module, PyObject* self, const char* coroutine_name, PyObject* message) {
    if (!truthy(getattr(self, "_connected")) || !truthy(getattr(self, "ws"))) {
        warn_not_connected(module);
        return;
    }
    if (!truthy(getattr(self, "_loop"))) return;
    if (!hand_to_loop(module, self, coroutine_name, message)) warn_not_connected(module);
}

PyObject* send_message(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [message] = pyglue::bind<1>("WebSocketClient.send_message", {"message"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_dict(message, "message");
        send_through_loop(module, args[0], "_async_send", message);
        return pyglue::none();
    });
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
        log(module.get(), "error", pyglue::fstring("[WebSocketClient] Send error: ", error->exception()));
    }
    co_return pyglue::none();
}

PyObject* async_send(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [message] = pyglue::bind<1>("WebSocketClient._async_send", {"message"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_dict(message, "message");
        return pyglue::wrap_coroutine(
            module, write_frame(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(message), true), "_async_send",
            "WebSocketClient._async_send");
    });
}

PyObject* send_text_message(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [message] =
            pyglue::bind<1>("WebSocketClient.send_text_message", {"message"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(message, "message");
        send_through_loop(module, args[0], "_async_send_text", message);
        return pyglue::none();
    });
}

PyObject* send_text_message_alias(PyObject*, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [message] =
            pyglue::bind<1>("WebSocketClient.sendTextMessage", {"message"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(message, "message");
        call_method(args[0], "send_text_message", message);
        return pyglue::none();
    });
}

PyObject* async_send_text(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [message] =
            pyglue::bind<1>("WebSocketClient._async_send_text", {"message"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(message, "message");
        return pyglue::wrap_coroutine(
            module, write_frame(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(message), false),
            "_async_send_text", "WebSocketClient._async_send_text");
    });
}

PyObject* is_connected(PyObject*, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        no_arguments("WebSocketClient.is_connected", nargs, kwnames);
        return getattr(args[0], "_connected");
    });
}

PyObject* send_and_wait_response(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        PyObject* self = args[0];
        auto [message, callback, response_type_arg, timeout_arg] =
            pyglue::bind<4>("WebSocketClient.send_and_wait_response",
                            {"message", "callback", "response_type", "timeout"}, 2, args + 1, nargs - 1, kwnames);
        pyglue::expect_dict(message, "message");
        Ref response_type = response_type_arg ? Ref::borrow(response_type_arg) : pyglue::none();
        pyglue::expect_str(response_type.get(), "response_type", true);
        Ref timeout = timeout_arg ? pyglue::expect_float(timeout_arg, "timeout") : pyglue::real(30.0);

        Ref request_id = pyglue::dict_get(message, "request_id");
        if (!request_id || !truthy(request_id)) {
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

        call_method(self, "send_message", message);
        if (truthy(getattr(self, "_loop"))) {
            hand_to_loop(module, self, "_check_timeout", request_id, timeout);
        }
        return request_id;
    });
}

pyglue::Coro check_timeout_body(Ref module, Ref self, Ref request_id, Ref timeout) {
    co_await call_method(global(module.get(), "asyncio"), "sleep", timeout);
    // The response may have come first; every removal happens on this thread, so the test and the
    // pop cannot be split by the dispatcher.
    if (!pyglue::check_int(PySequence_Contains(getattr(self, "_pending_requests").get(), request_id.get()))) {
        co_return pyglue::none();
    }
    Ref entry = call_method(getattr(self, "_pending_requests"), "pop", request_id);
    Ref key = pyglue::str("callback");
    Ref callback = pyglue::check(PyObject_GetItem(entry.get(), key.get()));
    Ref notice = pyglue::new_dict();
    pyglue::dict_set(notice.get(), "error", pyglue::str("timeout"));
    pyglue::dict_set(notice.get(), "request_id", request_id);
    pyglue::dict_set(notice.get(), "message",
                     pyglue::concat({pyglue::str("Request timed out after ").get(),
                                     pyglue::format(timeout.get(), "").get(), pyglue::str("s").get()}));
    call_method(self, "_invoke_callback_in_qt_thread", callback, notice);
    co_return pyglue::none();
}

PyObject* check_timeout(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [request_id, timeout_arg] = pyglue::bind<2>("WebSocketClient._check_timeout", {"request_id", "timeout"}, 2,
                                                         args + 1, nargs - 1, kwnames);
        pyglue::expect_str(request_id, "request_id");
        Ref timeout = pyglue::expect_float(timeout_arg, "timeout");
        return pyglue::wrap_coroutine(
            module,
            check_timeout_body(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(request_id), std::move(timeout)),
            "_check_timeout", "WebSocketClient._check_timeout");
    });
}

}  // namespace

void add_outbound_members(pyglue::ClassBuilder& cls) {
    cls.method("send_message", send_message,
               "Send a message to the server.\n"
               "\n"
               "        Thread-safe: can be called from Qt thread.\n"
               "        ");
    cls.coroutine_method("_async_send", async_send, nullptr);
    cls.method("send_text_message", send_text_message,
               "Send a raw text message to the server.\n"
               "\n"
               "        Thread-safe: can be called from Qt thread.\n"
               "        For backwards compatibility with existing code using websocket.sendTextMessage().\n"
               "        ");
    cls.method("sendTextMessage", send_text_message_alias, "Alias for send_text_message for backwards compatibility.");
    cls.coroutine_method("_async_send_text", async_send_text, nullptr);
    cls.method("is_connected", is_connected, "Check if connected to server.");
    cls.method("send_and_wait_response", send_and_wait_response,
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
    cls.coroutine_method("_check_timeout", check_timeout, nullptr);
}

}  // namespace linkwire
