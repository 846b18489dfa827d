// Version ordering without Version objects: a native PEP 440 sort key that orders as packaging's Version does.
#pragma once
#include "pyglue/ref.hpp"

#include <optional>

namespace cratewatch::version_order {

// The strings of `versions` (a list) that packaging's Version accepts, newest first, with equal
// versions in list order (a stable descending sort); the strings Version refuses are left out.
// std::nullopt when some element is not a str this parser is sure about (non-ASCII, a number of
// more than 18 digits, more release parts than it keeps, a str subclass): the caller then runs
// the real Version over the whole list.
std::optional<pyglue::Ref> newest_first(PyObject* versions);

}  // namespace cratewatch::version_order
