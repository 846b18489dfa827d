// One JSON API request to a package index with the client's shared session, and the query logging.
#include "index_query.hpp"

namespace cratewatch::query {

using pyglue::Ref;

void log(PyObject* module, const char* level, const Ref& text) {
    // The module's `logger` is looked up on each call, so a rebound logger is used at once.
    pyglue::call_method(pyglue::global(module, "logger"), level, text);
}

Ref api_get(PyObject* module, const Ref& session, const Ref& api_url) {
    Ref get = pyglue::getattr(session, "get");
    // ClientTimeout comes from the module's `aiohttp` as bound now; total=10 limits the whole
    // request to ten seconds.
    Ref client_timeout = pyglue::getattr(pyglue::global(module, "aiohttp"), "ClientTimeout");
    Ref timeout = pyglue::call(client_timeout, pyglue::kw("total", pyglue::integer(10)));
    return pyglue::call(get, api_url, pyglue::kw("timeout", timeout));
}

namespace {
// Uses Python's rich comparison, so status_is(r, 404, Py_EQ) means exactly `r.status == 404`.
bool status_is(const Ref& response, long code, int op) {
    Ref status = pyglue::getattr(response, "status");
    Ref expected = pyglue::integer(code);
    return pyglue::compare(status.get(), expected.get(), op);
}
}  // namespace

pyglue::Coro fetch_api_document(Ref module, Ref self, Ref package_name, Ref index_url, Ref api_url) {
    Ref session = co_await pyglue::call_method(self, "_get_session");
    pyglue::AsyncWith request(api_get(module.get(), session, api_url));
    Ref response = co_await request.enter();
    Ref result = pyglue::none();
    // The failure is kept so that exit() runs with it however the body handling ends, as `async
    // with` would.
    std::exception_ptr failure;
    try {
        if (status_is(response, 404, Py_EQ)) {
            log(module.get(), "debug", pyglue::fstring("Package ", package_name, " not found at ", index_url));
        } else if (status_is(response, 200, Py_NE)) {
            Ref status = pyglue::getattr(response, "status");
            log(module.get(), "error", pyglue::fstring("API returned status ", status, " for ", api_url));
        } else {
            // Only status 200 reaches decoding. The 1-tuple keeps a JSON null document apart from
            // the None returned for the other statuses.
            Ref document = co_await pyglue::call_method(response, "json");
            result = pyglue::check(PyTuple_Pack(1, document.get()));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await request.exit(failure);
    co_return result;
}

void log_query_failure(PyObject* module, const Ref& error, const Ref& package_name, const Ref& index_url) {
    Ref timeout_error = pyglue::getattr(pyglue::global(module, "asyncio"), "TimeoutError");
    // An instance of a TimeoutError subclass matches too and gets the timeout text.
    if (PyErr_GivenExceptionMatches(error.get(), timeout_error.get())) {
        log(module, "error", pyglue::fstring("Timeout querying ", index_url, " for ", package_name));
    } else {
        log(module, "error", pyglue::fstring("Failed to query ", index_url, " for ", package_name, ": ", error));
    }
}

bool unearth_usable_for(PyObject* module, const Ref& index_url) {
    // The flag is read on every call, not once at import.
    if (pyglue::truthy(pyglue::global(module, "UNEARTH_AVAILABLE"))) return true;
    log(module, "debug", pyglue::fstring("No API pattern and unearth not available for ", index_url));
    return false;
}

}  // namespace cratewatch::query
