// Dependency queries: the requirements one version of a package declares, with the per-client document
// cache and the small requirement parser.
#include "client.hpp"
#include "index_walk.hpp"
#include "json_api.hpp"
#include "matchers.hpp"
#include "originals.hpp"
#include "pyglue/containers.hpp"
#include "unearth_query.hpp"

#include <optional>

namespace cratewatch {

using pyglue::Ref;

namespace {

// The dependency dict of one requirement line, or None (with a warning) when it does not start
// with a name.
Ref parse_requirement(PyObject* module, PyObject*, PyObject* req) {
    // Shared by the native and Python paths, so an unparsable line logs the same warning and
    // yields None either way.
    auto unparsable = [&] {
        pyglue::log(module, "warning", pyglue::fstring("Could not parse requirement: {}", req));
        return pyglue::none();
    };
    // The native matcher is used only while re.match is the original. It reports parsed, unmatched
    // or unsure. Unsure falls through to the Python path below, which decides those lines.
    if (originals::re_match_is_real(module)) {
        Ref dependency;
        switch (matchers::parse_requirement(req, dependency)) {
            case matchers::RequirementMatch::parsed: return dependency;
            case matchers::RequirementMatch::unmatched: return unparsable();
            case matchers::RequirementMatch::unsure: break;
        }
    }
    // Splits at the first ';' only, so the markers keep any later semicolons: "pkg>=1.0; extra ==
    // 'dev'" gives package part "pkg>=1.0" and markers "extra == 'dev'".
    Ref parts = pyglue::call_method(req, "split", pyglue::str(";"), pyglue::integer(1));
    Ref package_part = pyglue::call_method(PyList_GET_ITEM(parts.get(), 0), "strip");
    // A line without ';' gets "" as its markers.
    Ref markers = PyList_GET_SIZE(parts.get()) > 1 ? pyglue::call_method(PyList_GET_ITEM(parts.get(), 1), "strip")
                                                   : pyglue::str("");
    // Group 1 is the name, group 2 an optional bracketed extras list, group 3 the rest.
    // "requests[socks, security] >=2.0" gives "requests", "[socks, security]" and " >=2.0".
    Ref match = pyglue::call_method(pyglue::global(module, "re"), "match",
                                    pyglue::str("^([a-zA-Z0-9._-]+)(\\[[^\\]]+\\])?(.*)"), package_part);
    // The match is anchored at the start, so a line whose first character is not a name character
    // (such as ">=1.0") is rejected.
    if (!pyglue::truthy(match)) return unparsable();
    Ref name = pyglue::call_method(match, "group", pyglue::integer(1));
    Ref brackets = pyglue::call_method(match, "group", pyglue::integer(2));
    // group(2) is None when there are no brackets; it is turned into "" so the test below can skip
    // the extras.
    if (!pyglue::truthy(brackets)) brackets = pyglue::str("");
    Ref version_spec = pyglue::call_method(pyglue::call_method(match, "group", pyglue::integer(3)), "strip");
    Ref extras = pyglue::new_list();
    if (pyglue::truthy(brackets)) {
        // strip("[]") drops the brackets at both ends, then each comma piece is stripped: "[socks,
        // security]" becomes ["socks", "security"].
        Ref inner = pyglue::call_method(brackets, "strip", pyglue::str("[]"));
        Ref pieces = pyglue::call_method(inner, "split", pyglue::str(","));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
            Ref extra = pyglue::call_method(PyList_GET_ITEM(pieces.get(), i), "strip");
            pyglue::append(extras, extra);
        }
    }
    // Every parsed line yields a dict with the same four keys, "name", "version_spec", "extras"
    // and "markers", even when extras or markers are empty.
    Ref dependency = pyglue::new_dict();
    pyglue::dict_set(dependency.get(), "name", name);
    pyglue::dict_set(dependency.get(), "version_spec", version_spec);
    pyglue::dict_set(dependency.get(), "extras", extras);
    pyglue::dict_set(dependency.get(), "markers", markers);
    return dependency;
}

using pyglue::Param;
constexpr auto parse_requirement_params = pyglue::params(Param::str("req"));
// Ties the parameter spec to parse_requirement as one value. parse_one can then test whether the
// class still carries this exact method, and add_dependency_methods registers it.
constexpr auto parse_requirement_method =
    pyglue::own_method_of<parse_requirement_params, parse_requirement>("_parse_requirement");

// self._parse_requirement(req): while that finds the class's own method and `req` is a str, its
// body is called directly (no bound method, no argument binding), as the lookup and call would.
Ref parse_one(PyObject* module, PyObject* self, const Ref& req) {
    // Takes the fast path only for an exact str while _parse_requirement is still this class's
    // method. A subclass override, or a str subclass argument, goes through a normal method call.
    if (PyUnicode_CheckExact(req.get()) && pyglue::own_method(self, parse_requirement_method))
        return parse_requirement(module, self, req.get());
    return pyglue::call_method(self, "_parse_requirement", req);
}

// self._parse_requirement(req) for each line, keeping the truthy results in order.
Ref parse_requirements(PyObject* module, PyObject* self, const Ref& requirements) {
    Ref dependencies = pyglue::new_list();
    // Any falsy result is dropped, such as None from an unparsable line or an empty value from an
    // override. Surviving dicts keep the order of the lines.
    pyglue::for_each(requirements, [&](const Ref& req) {
        Ref dependency = parse_one(module, self, req);
        if (pyglue::truthy(dependency)) pyglue::append(dependencies, dependency);
    });
    return dependencies;
}

[[noreturn]] void reject_document(const char* what, PyObject* got) {
    // Raises a TypeError naming the actual type; %.200s caps the type name at 200 characters.
    pyglue::raise_format(PyExc_TypeError, "%s (got %.200s)", what, Py_TYPE(got)->tp_name);
}

// A fetched document is cached only when its parsing cannot fail: an object whose "info" (when
// present) is an object whose "requires_dist" (when present) is null or a list of strings. Anything
// else is a failure of the index that served it, not of every later query for the same version.
void check_document_shape(const Ref& document) {
    if (!PyDict_Check(document.get())) reject_document("API document is not a JSON object", document.get());
    // A missing "info" counts as an empty object, and a missing "requires_dist" below as an empty
    // list. Both shapes pass, matching the defaults dependencies_from_document uses.
    Ref info = pyglue::get(document, "info", pyglue::new_dict());
    if (!PyDict_Check(info.get())) reject_document("'info' is not a JSON object", info.get());
    Ref requires_dist = pyglue::get(info, "requires_dist", pyglue::new_list());
    // A JSON null requires_dist is accepted; dependencies_from_document reads it as no
    // dependencies.
    if (requires_dist.is_none()) return;
    if (!PyList_Check(requires_dist.get())) reject_document("'requires_dist' is not a list", requires_dist.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(requires_dist.get()); ++i) {
        PyObject* req = PyList_GET_ITEM(requires_dist.get(), i);
        // The exact-str test matches the fast path in parse_one, so every cached line can be
        // parsed without falling back to a method call.
        if (!PyUnicode_CheckExact(req)) reject_document("'requires_dist' holds an entry that is not a string", req);
    }
}

// The dependency dicts of a document, fetched now or cached earlier.
Ref dependencies_from_document(PyObject* module, PyObject* self, const Ref& document, const Ref& package_name,
                               const Ref& version) {
    // Uses the same defaults as check_document_shape, so a cached document always reaches parsing
    // without a type error.
    Ref info = pyglue::get(document, "info", pyglue::new_dict());
    Ref requires_dist = pyglue::get(info, "requires_dist", pyglue::new_list());
    // A null or empty requires_dist returns a fresh empty list without parsing or logging.
    if (!pyglue::truthy(requires_dist)) return pyglue::new_list();
    Ref dependencies = parse_requirements(module, self, requires_dist);
    // The count is taken after unparsable lines are dropped, so it can be lower than the number of
    // requires_dist entries.
    pyglue::log(
        module, "debug",
        pyglue::fstring("Found {} dependencies for {}=={}", pyglue::length(dependencies), package_name, version));
    return dependencies;
}

// The API document of one version, fetched and cached under cache_key; None when the index has
// none. The caller handles its failures.
pyglue::Coro fetch_dependency_document(Ref module, Ref self, Ref package_name, Ref version, Ref index_url,
                                       Ref api_pattern, Ref cache_key) {
    // Fills the pattern's {package_name} and {version} placeholders for this one version.
    Ref api_url = version_api_url(api_pattern.get(), package_name.get(), version.get());
    // The ApiAnswer is falsy when the index holds no document for this version, and the coroutine
    // then returns None.
    ApiAnswer fetched(co_await fetch_api_document(module, self, package_name, index_url, api_url));
    if (!fetched) co_return pyglue::none();
    Ref document = fetched.document();
    // The shape check runs before the cache write. A malformed document raises here, is caught by
    // try_await in dependencies_from_index and logged, and is never cached, so a later query
    // fetches it again.
    check_document_shape(document);
    pyglue::check_int(
        PyObject_SetItem(pyglue::getattr(self, "_metadata_cache").get(), cache_key.get(), document.get()));
    co_return document;
}

pyglue::Coro dependencies_from_index(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    // Only the name is lower-cased, with no hyphen folding: ("Foo_Bar", "1.0") and ("foo-bar",
    // "1.0") are separate entries. The index URL is not part of the key, so a cached document
    // answers the same name and version on any index.
    Ref cache_key = pyglue::check(PyTuple_Pack(2, pyglue::call_method(package_name, "lower").get(), version.get()));
    if (pyglue::contains(pyglue::getattr(self, "_metadata_cache"), cache_key)) {
        Ref document = pyglue::check(PyObject_GetItem(pyglue::getattr(self, "_metadata_cache").get(), cache_key.get()));
        co_return dependencies_from_document(module.get(), self.get(), document, package_name, version);
    }
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    // A falsy pattern (None or "") means no JSON API is configured for this index, so the lookup
    // goes to unearth instead.
    if (pyglue::truthy(api_pattern)) {
        pyglue::Outcome fetched = co_await pyglue::try_await(
            fetch_dependency_document(module, self, package_name, version, index_url, api_pattern, cache_key));
        if (!fetched) {
            // Any exception from the fetch or the shape check is logged by log_query_failure and
            // turned into an empty list. Nothing is cached.
            log_query_failure(module.get(), fetched.error, package_name, index_url);
            co_return pyglue::new_list();
        }
        // None means the index has no document for this version; nothing is cached, so a later
        // query asks the index again.
        if (fetched.value.is_none()) co_return pyglue::new_list();
        co_return dependencies_from_document(module.get(), self.get(), fetched.value, package_name, version);
    }
    // When unearth_usable_for rejects the index, the answer is an empty list without starting
    // executor work.
    if (!unearth_usable_for(module.get(), index_url)) co_return pyglue::new_list();
    pyglue::Outcome unearthed = co_await pyglue::try_await(
        in_default_executor(module, self, "_get_dependencies_via_unearth", package_name, version, index_url));
    if (!unearthed) {
        pyglue::log(
            module.get(), "error",
            pyglue::fstring("Unearth failed for dependencies {}=={}: {}", package_name, version, unearthed.error));
        co_return pyglue::new_list();
    }
    // The executor's result must be a list; otherwise a TypeError is raised.
    co_return pyglue::expect_return(unearthed.value, &PyList_Type, "list");
}

// What get_dependencies logs while it walks the configured indexes.
constexpr WalkTexts dependency_walk_texts{
    .primary_query = "Querying primary index for dependencies: {}",
    .primary_found = "Found {} dependencies in primary index",
    .trying_secondaries = "No dependencies in primary, trying {} secondary indexes",
    .secondary_found = "Found {} dependencies in secondary index",
    .nothing_found_level = "debug",
    .nothing_found = "No dependencies found for {} in any index",
};

// walk_indexes calls the named method per index. finish checks each answer is a list, and
// nothing_found is a factory, so each empty answer is a new list.
constexpr IndexWalk dependency_walk{
    .method = "_get_dependencies_from_index",
    .finish = [](const Ref&,
                 const Ref& dependencies) { return pyglue::expect_return(dependencies, &PyList_Type, "list"); },
    .nothing_found = pyglue::new_list,
    .texts = &dependency_walk_texts,
};

// Index choice, logging and the move to secondary indexes all happen in walk_indexes; this binds
// it to the dependency walk.
pyglue::Coro dependencies_from_indexes(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    return walk_indexes(std::move(module), std::move(self), std::move(package_name), std::move(version),
                        std::move(index_url), &dependency_walk);
}

// Blocking: runs on an executor thread with a finder of its own; results are not cached.
Ref dependencies_via_unearth(PyObject* module, PyObject* self, PyObject* package_name, PyObject* version,
                             PyObject* index_url) {
    // The lambda's result goes through answer_or_empty, together with the debug-level text and the
    // empty-list factory it is given for failures.
    return answer_or_empty(
        module,
        [&] {
            std::optional<Ref> requirements = requirements_via_unearth(module, package_name, version, index_url);
            // An empty optional from requirements_via_unearth gives an empty list. Otherwise each
            // line is parsed through parse_requirements, so override handling matches the index
            // path.
            return requirements ? parse_requirements(module, self, *requirements) : pyglue::new_list();
        },
        "debug", "Unearth get_dependencies failed: {}", pyglue::new_list);
}

// The public get_dependencies accepts None for index_url, while _get_dependencies_from_index needs
// a str.
constexpr auto get_dependencies_params =
    pyglue::params(Param::str("package_name"), Param::str("version"), Param::str("index_url").or_none());
constexpr auto from_index_params =
    pyglue::params(Param::str("package_name"), Param::str("version"), Param::str("index_url"));

}  // namespace

void add_dependency_methods(pyglue::ClassBuilder& cls) {
    cls.coroutine_method<get_dependencies_params, dependencies_from_indexes>(
        "get_dependencies",
        "PackageIndexClient.get_dependencies(self, str package_name: str, str version: str, "
        "str index_url: Optional[str] = None) -> List[Dict[str, Any]]\n"
        "\n"
        "Get dependencies for a package/version from first available repo or specific index.\n"
        "\n"
        "Args:\n"
        "    package_name: The package name to query.\n"
        "    version: The specific version to query.\n"
        "    index_url: Optional specific index URL to query.\n"
        "\n"
        "Returns:\n"
        "    List of dependency dicts with 'name', 'version_spec', and 'extras' keys,\n"
        "    or empty list if not found.");
    cls.coroutine_method<from_index_params, dependencies_from_index>(
        "_get_dependencies_from_index",
        "PackageIndexClient._get_dependencies_from_index(self, str package_name: str, str version: str, "
        "str index_url: str) -> List[Dict[str, Any]]\n"
        "\n"
        "Get dependencies from a specific index.\n"
        "\n"
        "Args:\n"
        "    package_name: The package name to query.\n"
        "    version: The specific version to query.\n"
        "    index_url: The index URL to query.\n"
        "\n"
        "Returns:\n"
        "    List of dependency dicts, or empty list on error.");
    cls.method<from_index_params, dependencies_via_unearth>(
        "_get_dependencies_via_unearth",
        "PackageIndexClient._get_dependencies_via_unearth(self, str package_name: str, str version: str, "
        "str index_url: str) -> List[Dict[str, Any]]\n"
        "\n"
        "Get dependencies using unearth library by fetching wheel metadata.");
    // Registers the same parse_requirement_method object that parse_one checks for, so the fast
    // path applies exactly while this registration is in place.
    cls.method(parse_requirement_method,
               "PackageIndexClient._parse_requirement(self, str req: str) -> Optional[Dict[str, Any]]\n"
               "\n"
               "Parse a requirement string into components.\n"
               "\n"
               "Args:\n"
               "    req: Requirement string like \"package>=1.0.0; extra == 'dev'\"\n"
               "\n"
               "Returns:\n"
               "    Dict with 'name', 'version_spec', 'extras', and 'markers' keys, or None on error.");
}

}  // namespace cratewatch
