// Placeholder until the workbook handlers land.
#include "handlers.hpp"

namespace linkwire {
void add_workbook_handlers(pyglue::ClassBuilder&, PyObject*) {}
}  // namespace linkwire
