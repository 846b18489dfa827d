// Placeholder until the editor handlers land.
#include "handlers.hpp"

namespace linkwire {
void add_editor_handlers(pyglue::ClassBuilder&, PyObject*) {}
}  // namespace linkwire
