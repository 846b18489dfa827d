// The connection lifecycle: construction, the worker thread and its loop, connect-receive-reconnect, backoff.
#include "client.hpp"
#include "dispatch.hpp"

#include "pyglue/coro.hpp"

#include <exception>
#include <optional>

namespace linkwire {

namespace {

using pyglue::call;
using pyglue::call_method;
using pyglue::getattr;
using pyglue::global;
using pyglue::kw;
using pyglue::Ref;
using pyglue::setattr;
using pyglue::truthy;

using pyglue::Param;
constexpr auto init_params = pyglue::params(Param::object("main_window"), Param::str("host").with_default(),
                                            Param::integer("port").with_default());

Ref init(PyObject*, PyObject* self, PyObject* main_window, PyObject* host_arg, PyObject* port_arg) {
    Ref host = host_arg ? Ref::borrow(host_arg) : pyglue::str("localhost");
    Ref port = port_arg ? Ref::borrow(port_arg) : pyglue::integer(8000);

    setattr(self, "main_window", main_window);
    setattr(self, "host", host);
    setattr(self, "port", port);
    setattr(self, "url", pyglue::from_format("ws://%U:%S/ws/ide/main_ide", host.get(), port.get()));
    setattr(self, "ws", Py_None);
    setattr(self, "_running", Py_False);
    setattr(self, "_thread", Py_None);
    setattr(self, "_loop", Py_None);
    setattr(self, "_pending_requests", pyglue::new_dict());
    setattr(self, "_reconnect_delay", pyglue::real(1.0));
    setattr(self, "_max_reconnect_delay", pyglue::real(30.0));
    setattr(self, "_reconnect_attempts", pyglue::integer(0));
    setattr(self, "_connected", Py_False);
    call_method(self, "_setup_message_handlers");
    return pyglue::none();
}

Ref start(PyObject* module, PyObject* self) {
    if (truthy(getattr(self, "_running"))) return pyglue::none();
    setattr(self, "_running", Py_True);
    Ref thread_class = getattr(global(module, "threading"), "Thread");
    Ref target = getattr(self, "_run_event_loop");
    setattr(self, "_thread", call(thread_class, kw("target", target), kw("daemon", Py_True)));
    call_method(getattr(self, "_thread"), "start");
    pyglue::log(module, "info", pyglue::fstring("[WebSocketClient] Started, connecting to {}", getattr(self, "url")));
    return pyglue::none();
}

Ref stop(PyObject* module, PyObject* self) {
    setattr(self, "_running", Py_False);
    Ref loop = getattr(self, "_loop");
    if (truthy(loop)) {
        try {
            call_method(loop, "call_soon_threadsafe", getattr(loop, "stop"));
        } catch (pyglue::Error& e) {
            // The worker has already ended and closed its loop (a second stop(), or a stop()
            // after the worker died): there is nothing left to stop.
            if (!e.matches(PyExc_RuntimeError) || !truthy(call_method(loop, "is_closed"))) throw;
        }
    }
    Ref thread = getattr(self, "_thread");
    if (truthy(thread)) {
        Ref timeout = pyglue::real(5.0);
        call_method(thread, "join", kw("timeout", timeout));
    }
    pyglue::log(module, "info", pyglue::str("[WebSocketClient] Stopped"));
    return pyglue::none();
}

// Cancels what is still pending on the worker loop and lets it finish, so that the connection's
// `async with` is left (the socket closed) before the loop is closed. Cancellation is not an
// Exception, so it passes the client's handlers: nothing is logged and no notice is issued.
void cancel_pending_tasks(PyObject* module, const Ref& loop) {
    // A stop() that lands during this shutdown stops the loop early; another round finishes the job.
    for (int round = 0; round < 3; ++round) {
        Ref asyncio = global(module, "asyncio");
        Ref pending = call_method(asyncio, "all_tasks", loop);
        Ref tasks = pyglue::check(PySequence_Tuple(pending.get()));
        if (PyTuple_GET_SIZE(tasks.get()) == 0) return;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tasks.get()); ++i) {
            call_method(PyTuple_GET_ITEM(tasks.get(), i), "cancel");
        }
        Ref kwargs = pyglue::new_dict();
        pyglue::dict_set(kwargs.get(), "return_exceptions", Py_True);
        Ref gather = getattr(asyncio, "gather");
        Ref gathered = pyglue::check(PyObject_Call(gather.get(), tasks.get(), kwargs.get()));
        try {
            call_method(loop, "run_until_complete", gathered);
        } catch (pyglue::Error& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    }
}

// The loop this worker finishes and closes: the one in _loop, unless a newer worker owns that by
// now. That happens when a stop() stopped waiting for this shutdown (a close handshake that takes
// longer than the join) and a start() followed: _thread and _loop then belong to the newer worker,
// whose loop runs on its own thread, and this worker finishes the loop it created instead.
Ref loop_to_finish(PyObject* self, const Ref& own_loop) {
    Ref loop = getattr(self, "_loop");
    if (loop.get() == own_loop.get()) return loop;
    Ref thread = getattr(self, "_thread");
    if (thread.is_none()) return loop;
    Ref ident = getattr(thread, "ident");
    Ref current = pyglue::check(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    return pyglue::check_int(PyObject_RichCompareBool(ident.get(), current.get(), Py_EQ)) ? loop : own_loop;
}

Ref run_event_loop(PyObject* module, PyObject* self) {
    Ref own_loop = call_method(global(module, "asyncio"), "new_event_loop");
    setattr(self, "_loop", own_loop);
    call_method(global(module, "asyncio"), "set_event_loop", getattr(self, "_loop"));
    std::exception_ptr failure;
    try {
        try {
            Ref loop = getattr(self, "_loop");
            call_method(loop, "run_until_complete", call_method(self, "_connect_and_listen"));
        } catch (pyglue::Error& e) {
            pyglue::Handling handling(e);
            pyglue::log(module, "error", pyglue::fstring("[WebSocketClient] Event loop error: {}", e.exception()));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    Ref loop = loop_to_finish(self, own_loop);
    try {
        cancel_pending_tasks(module, loop);
    } catch (...) {
        call_method(loop, "close");
        throw;
    }
    call_method(loop, "close");
    if (failure) std::rethrow_exception(failure);
    return pyglue::none();
}

Ref connected(PyObject*, PyObject* self) { return getattr(self, "_connected"); }

// A lost connection or a failed attempt: logged, the flag cleared, the disconnect notice issued.
void report_connection_failure(PyObject* module, PyObject* self, const pyglue::Error& error) {
    pyglue::Handling handling(error);
    if (error.matches(global(module, "ConnectionClosed").get())) {
        pyglue::log(module, "warning", pyglue::fstring("[WebSocketClient] Connection closed: {}", error.exception()));
    } else {
        pyglue::log(module, "error", pyglue::fstring("[WebSocketClient] Connection error: {}", error.exception()));
    }
    setattr(self, "_connected", Py_False);
    call_method(self, "_on_disconnected");
}

// On entry to a connection: remember it, reset the backoff and announce it. The notice goes out
// before the flag is set, as the IDE expects.
void announce_connection(PyObject* module, PyObject* self, const Ref& ws) {
    setattr(self, "ws", ws);
    setattr(self, "_reconnect_attempts", pyglue::integer(0));
    setattr(self, "_reconnect_delay", pyglue::real(1.0));
    pyglue::log(module, "info", pyglue::str("[WebSocketClient] Connected to Business Layer"));
    call_method(self, "_on_connected");
    setattr(self, "_connected", Py_True);
}

// True when `failure` is the cancellation with which the worker's shutdown after stop() ends the
// connection's task.
bool cancelled_by_shutdown(PyObject* module, const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const pyglue::BaseError& e) {
        return e.matches(getattr(global(module, "asyncio"), "CancelledError").get());
    } catch (...) {
        return false;
    }
}

// The connection's context would close a cancelled connection as an internal error (1011), but a
// client that was told to stop is leaving, not failing: the close handshake says so (1000) first,
// and the context's own close then finds the connection closed.
pyglue::Coro close_normally(Ref ws) {
    try {
        co_await call_method(ws, "close");
    } catch (const pyglue::BaseError&) {
        // A second stop() cancels this wait as well. The first cancellation still goes on to the
        // context's exit, which closes the socket whatever state the handshake is in.
    }
    co_return pyglue::none();
}

pyglue::Coro connect_and_listen_body(Ref module, Ref self) {
    while (truthy(getattr(self, "_running"))) {
        std::optional<pyglue::Error> error;
        try {
            Ref connect = getattr(global(module.get(), "websockets"), "connect");
            Ref url = getattr(self, "url");
            Ref ping_interval = pyglue::integer(20), ping_timeout = pyglue::integer(60),
                close_timeout = pyglue::integer(10);
            Ref manager = call(connect, url, kw("ping_interval", ping_interval), kw("ping_timeout", ping_timeout),
                               kw("close_timeout", close_timeout));
            pyglue::AsyncWith connection(manager);
            Ref ws = co_await connection.enter();
            std::exception_ptr failure;
            try {
                announce_connection(module.get(), self.get(), ws);
                pyglue::AsyncIter frames(ws);
                while (std::optional<Ref> message = co_await frames.next()) {
                    if (!handle_message_inline(module.get(), self.get(), message->get())) {
                        co_await call_method(self, "_handle_message", *message);
                    }
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (cancelled_by_shutdown(module.get(), failure)) co_await close_normally(ws);
            co_await connection.exit(failure);
        } catch (pyglue::Error& e) {
            error = std::move(e);
        }
        if (error) {
            report_connection_failure(module.get(), self.get(), *error);
        } else {
            // The server closed normally: the iteration ended without an exception. That is a
            // disconnection too, so the IDE never shows "connected" over a closed socket.
            setattr(self.get(), "_connected", Py_False);
            call_method(self, "_on_disconnected");
        }
        if (truthy(getattr(self, "_running"))) co_await call_method(self, "_reconnect");
    }
    co_return pyglue::none();
}

// min(_max_reconnect_delay, _reconnect_delay * 2 ** (attempt - 1)). Past 2 ** 1023 the factor no
// longer converts to a float (OverflowError, some eight hours into an outage); the cap is the
// answer there, as it has been since attempt 6.
Ref backoff_delay(PyObject* self, const Ref& attempt) {
    Ref one = pyglue::integer(1);
    Ref exponent = pyglue::check(PyNumber_Subtract(attempt.get(), one.get()));
    Ref largest_exact = pyglue::integer(1023);
    Ref max_delay = getattr(self, "_max_reconnect_delay");
    if (pyglue::check_int(PyObject_RichCompareBool(exponent.get(), largest_exact.get(), Py_GT))) return max_delay;
    Ref two = pyglue::integer(2);
    Ref factor = pyglue::check(PyNumber_Power(two.get(), exponent.get(), Py_None));
    Ref delay = pyglue::check(PyNumber_Multiply(getattr(self, "_reconnect_delay").get(), factor.get()));
    // min(a, b) returns a unless b < a.
    return pyglue::check_int(PyObject_RichCompareBool(delay.get(), max_delay.get(), Py_LT)) ? delay : max_delay;
}

pyglue::Coro reconnect_body(Ref module, Ref self) {
    Ref one = pyglue::integer(1);
    setattr(self.get(), "_reconnect_attempts",
            pyglue::check(PyNumber_InPlaceAdd(getattr(self, "_reconnect_attempts").get(), one.get())));
    Ref attempt = getattr(self, "_reconnect_attempts");
    Ref delay = backoff_delay(self.get(), attempt);
    pyglue::log(module.get(), "info",
                pyglue::fstring("[WebSocketClient] Reconnecting in {:.1f}s (attempt {})...", delay, attempt));
    call_method(self, "_on_reconnecting", attempt, delay);
    co_await call_method(global(module.get(), "asyncio"), "sleep", delay);
    co_return pyglue::none();
}

}  // namespace

void add_lifecycle_members(pyglue::ClassBuilder& cls) {
    cls.method<init_params, init>("__init__",
                                  "Initialize WebSocket client.\n"
                                  "\n"
                                  "        Args:\n"
                                  "            main_window: Reference to MainWindow for UI updates\n"
                                  "            host: WebSocket server host\n"
                                  "            port: WebSocket server port\n"
                                  "        ");
    cls.method<pyglue::no_params, start>("start", "Start the WebSocket client in a separate thread.");
    cls.method<pyglue::no_params, stop>("stop", "Stop the WebSocket client.");
    cls.method<pyglue::no_params, run_event_loop>("_run_event_loop", nullptr);
    cls.property<connected>("connected", nullptr);
    cls.coroutine_method<pyglue::no_params, connect_and_listen_body>("_connect_and_listen", nullptr);
    cls.coroutine_method<pyglue::no_params, reconnect_body>("_reconnect", nullptr);
}

}  // namespace linkwire
