// Placeholder until the control handlers land.
#include "handlers.hpp"

namespace linkwire {
void add_control_handlers(pyglue::ClassBuilder&, PyObject*) {}
}  // namespace linkwire
