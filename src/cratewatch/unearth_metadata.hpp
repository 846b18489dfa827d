// unearth for one query: the finder's construction and release, and the requirement lines of one distribution version.
#pragma once
#include "pyglue/call.hpp"

#include <optional>

namespace cratewatch {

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
