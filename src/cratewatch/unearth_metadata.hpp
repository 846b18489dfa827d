// The requirement lines of one distribution version, read through unearth (extras and dependency queries).
#pragma once
#include "pyglue/call.hpp"

#include <optional>

namespace cratewatch {

// PackageFinder(index_urls=[index_url]).find_best_match(f"{package_name}=={version}"), then the core
// metadata of best.link and its get_all("Requires-Dist") (or [] when that is falsy). nullopt when
// there is no best match, no link or no metadata. Blocking; exceptions propagate to the caller's
// handler.
std::optional<pyglue::Ref> requirements_via_unearth(PyObject* module, PyObject* package_name, PyObject* version,
                                                    PyObject* index_url);

}  // namespace cratewatch
