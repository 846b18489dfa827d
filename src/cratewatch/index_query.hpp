// One JSON API request to a package index with the client's shared session, and the query logging.
#pragma once
#include "pyglue/coro.hpp"
#include "pyglue/fstring.hpp"

namespace cratewatch::query {

// logger.<level>(text) with the module's `logger` as bound at this moment.
void log(PyObject* module, const char* level, const pyglue::Ref& text);

// session.get(api_url, timeout=aiohttp.ClientTimeout(total=10)): the response context manager, not
// yet entered. `aiohttp` is the module global as bound now. Evaluated in the order Python would.
pyglue::Ref api_get(PyObject* module, const pyglue::Ref& session, const pyglue::Ref& api_url);

// Awaits self._get_session(), GETs api_url within `async with` and decodes the body with
// response.json(). Returns a 1-tuple (document,) for status 200; for 404 (debug "Package ... not
// found at ...") and any other status (error "API returned status ... for ...") it logs and returns
// None. Exceptions propagate: the caller's handler reports them with log_query_failure().
pyglue::Coro fetch_api_document(pyglue::Ref module, pyglue::Ref self, pyglue::Ref package_name, pyglue::Ref index_url,
                                pyglue::Ref api_url);

// The handler of an API query: error "Timeout querying ..." for asyncio.TimeoutError, else
// error "Failed to query {index_url} for {package_name}: {error}". `error` is the exception instance.
void log_query_failure(PyObject* module, const pyglue::Ref& error, const pyglue::Ref& package_name,
                       const pyglue::Ref& index_url);

// The module flag UNEARTH_AVAILABLE as bound now; when it is falsy the index, which has no API
// pattern either, cannot be asked: debug "No API pattern and unearth not available for ...".
bool unearth_usable_for(PyObject* module, const pyglue::Ref& index_url);

// len(obj) as an int object.
inline pyglue::Ref length_of(const pyglue::Ref& obj) {
    Py_ssize_t n = PyObject_Length(obj.get());
    if (n < 0) pyglue::raise_current();
    return pyglue::integer(n);
}

// asyncio.get_event_loop().run_in_executor(None, self.<method>, args...): the future to await.
template <class... A>
pyglue::Ref run_in_default_executor(PyObject* module, PyObject* self, const char* method, const A&... args) {
    pyglue::Ref loop = pyglue::call_method(pyglue::global(module, "asyncio"), "get_event_loop");
    pyglue::Ref bound = pyglue::getattr(self, method);
    return pyglue::call_method(loop, "run_in_executor", pyglue::none(), bound, args...);
}

// The same, awaited, as one coroutine: with try_await() a failure anywhere from the loop lookup to
// the method's own exception comes back as the outcome's error.
template <class... A>
pyglue::Coro in_default_executor(pyglue::Ref module, pyglue::Ref self, const char* method, A... args) {
    co_return co_await run_in_default_executor(module.get(), self.get(), method, args...);
}

// The handler of the blocking unearth methods: the answer of query(), or, when it raises an
// Exception, logger.<level>(f"{failure_text}{error}") and the answer empty() makes.
template <class Query>
pyglue::Ref answer_or_empty(PyObject* module, Query query, const char* level, const char* failure_text,
                            pyglue::Ref (*empty)()) {
    try {
        return query();
    } catch (pyglue::Error& e) {
        log(module, level, pyglue::fstring(failure_text, e.exception()));
    }
    return empty();
}

}  // namespace cratewatch::query
