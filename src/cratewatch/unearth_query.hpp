// The unearth side of a query: its availability, the executor it blocks on, the finder's construction
// and release, and the requirement lines of one distribution version.
#pragma once
#include "pyglue/coro.hpp"
#include "pyglue/fstring.hpp"

#include <optional>

namespace cratewatch {

// The module flag UNEARTH_AVAILABLE as bound now; when it is falsy the index, which has no API
// pattern either, cannot be asked: debug "No API pattern and unearth not available for ...".
bool unearth_usable_for(PyObject* module, const pyglue::Ref& index_url);

// asyncio.get_event_loop().run_in_executor(None, self.<method>, args...), awaited, as one coroutine:
// with try_await() a failure anywhere from the loop lookup to the method's own exception comes back
// as the outcome's error.
template <class... A>
pyglue::Coro in_default_executor(pyglue::Ref module, pyglue::Ref self, pyglue::Name method, A... args) {
    pyglue::Ref loop = pyglue::call_method(pyglue::global(module.get(), "asyncio"), "get_event_loop");
    pyglue::Ref bound = pyglue::getattr(self, method);
    co_return co_await pyglue::call_method(loop, "run_in_executor", pyglue::none(), bound, args...);
}

// The handler of the blocking unearth methods: the answer of query(), or, when it raises an
// Exception, logger.<level>(failure_text with the error for its `{}`) and the answer empty() makes.
template <class Query>
pyglue::Ref answer_or_empty(PyObject* module, Query query, pyglue::Name level, pyglue::FText<pyglue::Ref> failure_text,
                            pyglue::Ref (*empty)()) {
    try {
        return query();
    } catch (pyglue::Error& e) {
        pyglue::log(module, level, pyglue::fstring(failure_text, e.exception()));
    }
    return empty();
}

// The module's PackageFinder(index_urls=[index_url]), for one query only.
pyglue::Ref new_unearth_finder(PyObject* module, PyObject* index_url);

// Releases what a finder holds for the process's lifetime: unearth registers the HTTP client it
// makes with atexit, so without this every finder, with its client, TLS context and pooled
// connection, would stay alive until exit. Closes that client and takes its close() back out of
// atexit; a finder that made no client (or has none, like a test's fake) is left as it is. A failure
// here goes to sys.unraisablehook, as a finaliser's would: it never changes the query's outcome.
void release_unearth_finder(const pyglue::Ref& finder) noexcept;

// query(finder) with a new finder, released afterwards whatever the outcome.
template <class Query>
auto with_unearth_finder(PyObject* module, PyObject* index_url, Query&& query) {
    pyglue::Ref finder = new_unearth_finder(module, index_url);
    try {
        auto answer = query(finder);
        release_unearth_finder(finder);
        return answer;
    } catch (...) {
        release_unearth_finder(finder);
        throw;
    }
}

// PackageFinder(index_urls=[index_url]).find_best_match(f"{package_name}=={version}"), then the core
// metadata of best.link and its get_all("Requires-Dist") (or [] when that is falsy). nullopt when
// there is no best match, no link or no metadata. Blocking; exceptions propagate to the caller's
// handler.
std::optional<pyglue::Ref> requirements_via_unearth(PyObject* module, PyObject* package_name, PyObject* version,
                                                    PyObject* index_url);

}  // namespace cratewatch
