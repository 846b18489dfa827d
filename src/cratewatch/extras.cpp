// Placeholder until these methods land.
#include "client.hpp"

namespace cratewatch {
void add_extras_methods(pyglue::ClassBuilder&) {}
}  // namespace cratewatch
