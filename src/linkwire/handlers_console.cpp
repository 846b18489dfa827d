// Placeholder until the console handlers land.
#include "handlers.hpp"

namespace linkwire {
void add_console_handlers(pyglue::ClassBuilder&, PyObject*) {}
}  // namespace linkwire
