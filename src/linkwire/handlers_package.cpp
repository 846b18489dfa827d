// Placeholder until the package handlers land.
#include "handlers.hpp"

namespace linkwire {
void add_package_handlers(pyglue::ClassBuilder&, PyObject*) {}
}  // namespace linkwire
