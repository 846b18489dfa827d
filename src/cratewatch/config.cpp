// Placeholder until these methods land.
#include "client.hpp"

namespace cratewatch {
void add_init_session_methods(pyglue::ClassBuilder&) {}
void add_settings_methods(pyglue::ClassBuilder&) {}
}  // namespace cratewatch
