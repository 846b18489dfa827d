// PackageIndexClient: the method groups, added to the class body in definition order by module.cpp.
#pragma once
#include "pyglue/classes.hpp"

namespace cratewatch {

// Each adds one group of methods, named here in the order it adds them.
// __init__, _get_session, close, _normalize_name
void add_init_session_methods(pyglue::ClassBuilder& cls);
// _get_current_distributions, clear_distributions_cache, check_specifier_in_dist
void add_distribution_methods(pyglue::ClassBuilder& cls);
// _get_pip_settings, _get_pip_api_list, _normalize_url, _get_api_pattern_for_index
void add_settings_methods(pyglue::ClassBuilder& cls);
// find_repo_for_package ... _package_version_exists_via_unearth
void add_lookup_methods(pyglue::ClassBuilder& cls);
// get_versions, _get_versions_from_index, _get_versions_via_unearth
void add_version_methods(pyglue::ClassBuilder& cls);
// get_extras, _get_extras_from_index, _get_extras_via_unearth
void add_extras_methods(pyglue::ClassBuilder& cls);
// get_dependencies, _get_dependencies_from_index, _get_dependencies_via_unearth, _parse_requirement
void add_dependency_methods(pyglue::ClassBuilder& cls);

}  // namespace cratewatch
