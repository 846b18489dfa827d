// One JSON API request to a package index: its URL, the GET on the client's shared session, and its failures.
#pragma once
#include "pyglue/coro.hpp"

#include <functional>

namespace cratewatch {

// An index's API pattern filled in by plain replacement, name and version unchanged.
// Package level: every "{package_name}" replaced, then every "/{version}" removed with the module's `re`.
pyglue::Ref package_api_url(PyObject* module, PyObject* pattern, PyObject* package_name);
// Version level: every "{package_name}" replaced, then every "{version}".
pyglue::Ref version_api_url(PyObject* pattern, PyObject* package_name, PyObject* version);

// session.get(api_url, timeout=aiohttp.ClientTimeout(total=10)): the response context manager, not
// yet entered. `aiohttp` is the module global as bound now. Evaluated in the order Python would.
pyglue::Ref api_get(PyObject* module, const pyglue::Ref& session, const pyglue::Ref& api_url);

// How a query reads the body of a status-200 response: the awaitable that gives the document.
using DocumentReader = std::function<pyglue::Ref(PyObject* module, const pyglue::Ref& response)>;

// response.json(): the whole document.
pyglue::Ref whole_document(PyObject* module, const pyglue::Ref& response);

// Awaits self._get_session(), GETs api_url within `async with` and decodes the body with
// response.json() (through `read`) for status 200; for 404 (debug "Package ... not found at ...")
// and any other status (error "API returned status ... for ...") it logs and there is no document.
// Exceptions propagate: the caller's handler reports them with log_query_failure(). Read the
// awaited value with ApiAnswer.
pyglue::Coro fetch_api_document(pyglue::Ref module, pyglue::Ref self, pyglue::Ref package_name, pyglue::Ref index_url,
                                pyglue::Ref api_url, DocumentReader read = whole_document);

// What fetch_api_document() answered. A coroutine's result is one Python object, and a JSON body
// may be `null`, so the document travels in a 1-tuple and "no document" is None; only this reads it.
class ApiAnswer {
public:
    explicit ApiAnswer(pyglue::Ref awaited) noexcept : awaited_(std::move(awaited)) {}
    explicit operator bool() const noexcept { return !awaited_.is_none(); }  // the index served a document
    pyglue::Ref document() const { return pyglue::Ref::borrow(PyTuple_GET_ITEM(awaited_.get(), 0)); }

private:
    pyglue::Ref awaited_;
};

// The handler of an API query: error "Timeout querying ..." for asyncio.TimeoutError, else
// error "Failed to query {index_url} for {package_name}: {error}". `error` is the exception instance.
void log_query_failure(PyObject* module, const pyglue::Ref& error, const pyglue::Ref& package_name,
                       const pyglue::Ref& index_url);

}  // namespace cratewatch
