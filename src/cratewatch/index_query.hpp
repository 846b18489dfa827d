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
pyglue::Coro fetch_api_document(pyglue::Ref module, pyglue::Ref self, pyglue::Ref package_name,
                                pyglue::Ref index_url, pyglue::Ref api_url);

// The handler of an API query: error "Timeout querying ..." for asyncio.TimeoutError, else
// error "Failed to query {index_url} for {package_name}: {error}".
void log_query_failure(PyObject* module, const pyglue::Error& error, const pyglue::Ref& package_name,
                       const pyglue::Ref& index_url);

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

}  // namespace cratewatch::query
