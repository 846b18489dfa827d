// One JSON API request to a package index: its URL, the GET on the client's shared session, and its failures.
#include "json_api.hpp"

#include "pyglue/fstring.hpp"

namespace cratewatch {

using pyglue::Ref;

// The pattern is filled by plain str.replace, so the name is not escaped; then every literal
// "/{version}" is removed through the `re` module global as bound at call time (the braces are
// escaped in the regex). Example: "base/{package_name}/{version}/json" with "flask" becomes
// "base/flask/json".
Ref package_api_url(PyObject* module, PyObject* pattern, PyObject* package_name) {
    Ref url = pyglue::call_method(pattern, "replace", pyglue::interned("{package_name}"), package_name);
    Ref re = pyglue::global(module, "re");
    return pyglue::call_method(re, "sub", pyglue::interned("/\\{version\\}"), pyglue::interned(""), url);
}

Ref version_api_url(PyObject* pattern, PyObject* package_name, PyObject* version) {
    Ref url = pyglue::call_method(pattern, "replace", pyglue::interned("{package_name}"), package_name);
    return pyglue::call_method(url, "replace", pyglue::interned("{version}"), version);
}

Ref api_get(PyObject* module, const Ref& session, const Ref& api_url) {
    Ref get = pyglue::getattr(session, "get");
    Ref client_timeout = pyglue::getattr(pyglue::global(module, "aiohttp"), "ClientTimeout");
    // A new ClientTimeout is built on every call.
    Ref timeout = pyglue::call(client_timeout, pyglue::kw("total", pyglue::integer(10)));
    return pyglue::call(get, api_url, pyglue::kw("timeout", timeout));
}

namespace {
// The comparison goes through pyglue::compare with the caller's operator, so Python rich
// comparison applies to whatever `status` holds.
bool status_is(const Ref& response, long code, int op) {
    Ref status = pyglue::getattr(response, "status");
    Ref expected = pyglue::integer(code);
    return pyglue::compare(status.get(), expected.get(), op);
}
}  // namespace

Ref whole_document(PyObject*, const Ref& response) { return pyglue::call_method(response, "json"); }

pyglue::Coro fetch_api_document(Ref module, Ref self, Ref package_name, Ref index_url, Ref api_url,
                                DocumentReader read) {
    Ref session = co_await pyglue::call_method(self, "_get_session");
    pyglue::AsyncWith request(api_get(module.get(), session, api_url));
    Ref response = co_await request.enter();
    Ref answer = pyglue::none();
    std::exception_ptr failure;
    try {
        // 404 is tested first, so it is logged at debug level rather than falling into the "any
        // status other than 200" branch.
        if (status_is(response, 404, Py_EQ)) {
            pyglue::log(module.get(), "debug", pyglue::fstring("Package {} not found at {}", package_name, index_url));
        } else if (status_is(response, 200, Py_NE)) {
            Ref status = pyglue::getattr(response, "status");
            pyglue::log(module.get(), "error", pyglue::fstring("API returned status {} for {}", status, api_url));
        } else {
            Ref document = co_await read(module.get(), response);
            // If packing fails, it throws into the handler below like any other failure.
            answer = pyglue::check(PyTuple_Pack(1, document.get()));
        }
    } catch (...) {
        // The exception is held rather than left to propagate, so the response context is always
        // exited, and is told of the failure when there is one.
        failure = std::current_exception();
    }
    co_await request.exit(failure);
    co_return answer;
}

void log_query_failure(PyObject* module, const Ref& error, const Ref& package_name, const Ref& index_url) {
    Ref timeout_error = pyglue::getattr(pyglue::global(module, "asyncio"), "TimeoutError");
    // This is given the exception instance, not its type; the match uses the instance's class, so
    // subclasses of asyncio.TimeoutError count as timeouts too.
    if (PyErr_GivenExceptionMatches(error.get(), timeout_error.get())) {
        pyglue::log(module, "error", pyglue::fstring("Timeout querying {} for {}", index_url, package_name));
    } else {
        pyglue::log(module, "error", pyglue::fstring("Failed to query {} for {}: {}", index_url, package_name, error));
    }
}

}  // namespace cratewatch
