// Dependency queries: the requirements one version of a package declares, with the per-client document
// cache and the small requirement parser.
#include "client.hpp"
#include "index_query.hpp"
#include "pyglue/args.hpp"
#include "unearth_metadata.hpp"

#include <optional>

namespace cratewatch {

using pyglue::Ref;

namespace {

// The dependency dict of one requirement line, or None (with a warning) when it does not start
// with a name.
Ref parse_requirement(PyObject* module, PyObject* req) {
    Ref parts = pyglue::call_method(req, "split", pyglue::str(";"), pyglue::integer(1));
    Ref package_part = pyglue::call_method(PyList_GET_ITEM(parts.get(), 0), "strip");
    Ref markers = PyList_GET_SIZE(parts.get()) > 1 ? pyglue::call_method(PyList_GET_ITEM(parts.get(), 1), "strip")
                                                   : pyglue::str("");
    Ref match = pyglue::call_method(pyglue::global(module, "re"), "match",
                                    pyglue::str("^([a-zA-Z0-9._-]+)(\\[[^\\]]+\\])?(.*)"), package_part);
    if (!pyglue::truthy(match)) {
        query::log(module, "warning", pyglue::fstring("Could not parse requirement: ", req));
        return pyglue::none();
    }
    Ref name = pyglue::call_method(match, "group", pyglue::integer(1));
    Ref brackets = pyglue::call_method(match, "group", pyglue::integer(2));
    if (!pyglue::truthy(brackets)) brackets = pyglue::str("");
    Ref version_spec = pyglue::call_method(pyglue::call_method(match, "group", pyglue::integer(3)), "strip");
    Ref extras = pyglue::new_list();
    if (pyglue::truthy(brackets)) {
        Ref inner = pyglue::call_method(brackets, "strip", pyglue::str("[]"));
        Ref pieces = pyglue::call_method(inner, "split", pyglue::str(","));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
            Ref extra = pyglue::call_method(PyList_GET_ITEM(pieces.get(), i), "strip");
            pyglue::check_int(PyList_Append(extras.get(), extra.get()));
        }
    }
    Ref dependency = pyglue::new_dict();
    pyglue::dict_set(dependency.get(), "name", name);
    pyglue::dict_set(dependency.get(), "version_spec", version_spec);
    pyglue::dict_set(dependency.get(), "extras", extras);
    pyglue::dict_set(dependency.get(), "markers", markers);
    return dependency;
}

// self._parse_requirement(req) for each line, keeping the truthy results in order.
Ref parse_requirements(PyObject* self, const Ref& requirements) {
    Ref dependencies = pyglue::new_list();
    Ref it = pyglue::check(PyObject_GetIter(requirements.get()));
    while (Ref req = Ref::steal(PyIter_Next(it.get()))) {
        Ref dependency = pyglue::call_method(self, "_parse_requirement", req);
        if (pyglue::truthy(dependency)) pyglue::check_int(PyList_Append(dependencies.get(), dependency.get()));
    }
    if (PyErr_Occurred()) pyglue::raise_current();
    return dependencies;
}

[[noreturn]] void reject_document(const char* what, PyObject* got) {
    pyglue::raise_format(PyExc_TypeError, "%s (got %.200s)", what, Py_TYPE(got)->tp_name);
}

// A fetched document is cached only when its parsing cannot fail: an object whose "info" (when
// present) is an object whose "requires_dist" (when present) is null or a list of strings. Anything
// else is a failure of the index that served it, not of every later query for the same version.
void check_document_shape(const Ref& document) {
    if (!PyDict_Check(document.get())) reject_document("API document is not a JSON object", document.get());
    Ref info = pyglue::call_method(document, "get", pyglue::str("info"), pyglue::new_dict());
    if (!PyDict_Check(info.get())) reject_document("'info' is not a JSON object", info.get());
    Ref requires_dist = pyglue::call_method(info, "get", pyglue::str("requires_dist"), pyglue::new_list());
    if (requires_dist.is_none()) return;
    if (!PyList_Check(requires_dist.get())) reject_document("'requires_dist' is not a list", requires_dist.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(requires_dist.get()); ++i) {
        PyObject* req = PyList_GET_ITEM(requires_dist.get(), i);
        if (!PyUnicode_CheckExact(req)) reject_document("'requires_dist' holds an entry that is not a string", req);
    }
}

// The dependency dicts of a document, fetched now or cached earlier.
Ref dependencies_from_document(PyObject* module, PyObject* self, const Ref& document, const Ref& package_name,
                               const Ref& version) {
    Ref info = pyglue::call_method(document, "get", pyglue::str("info"), pyglue::new_dict());
    Ref requires_dist = pyglue::call_method(info, "get", pyglue::str("requires_dist"), pyglue::new_list());
    if (!pyglue::truthy(requires_dist)) return pyglue::new_list();
    Ref dependencies = parse_requirements(self, requires_dist);
    query::log(module, "debug",
               pyglue::fstring("Found ", query::length_of(dependencies), " dependencies for ", package_name, "==",
                               version));
    return dependencies;
}

pyglue::Coro dependencies_from_index(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    Ref cache_key = pyglue::check(PyTuple_Pack(2, pyglue::call_method(package_name, "lower").get(), version.get()));
    Ref document;
    if (pyglue::check_int(PySequence_Contains(pyglue::getattr(self, "_metadata_cache").get(), cache_key.get()))) {
        document = pyglue::check(PyObject_GetItem(pyglue::getattr(self, "_metadata_cache").get(), cache_key.get()));
        co_return dependencies_from_document(module.get(), self.get(), document, package_name, version);
    }
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        std::optional<pyglue::Error> failure;
        try {
            Ref api_url = version_api_url(api_pattern.get(), package_name.get(), version.get());
            Ref fetched = co_await query::fetch_api_document(module, self, package_name, index_url, api_url);
            if (!fetched.is_none()) {
                Ref fetched_document = Ref::borrow(PyTuple_GET_ITEM(fetched.get(), 0));
                check_document_shape(fetched_document);
                pyglue::check_int(PyObject_SetItem(pyglue::getattr(self, "_metadata_cache").get(), cache_key.get(),
                                                   fetched_document.get()));
                document = fetched_document;
            }
        } catch (pyglue::Error& e) {
            failure = e;
        }
        if (failure) {
            query::log_query_failure(module.get(), *failure, package_name, index_url);
            co_return pyglue::new_list();
        }
        if (!document) co_return pyglue::new_list();
        co_return dependencies_from_document(module.get(), self.get(), document, package_name, version);
    }
    if (!pyglue::truthy(pyglue::global(module.get(), "UNEARTH_AVAILABLE"))) {
        query::log(module.get(), "debug", pyglue::fstring("No API pattern and unearth not available for ", index_url));
        co_return pyglue::new_list();
    }
    Ref dependencies;
    std::optional<pyglue::Error> failure;
    try {
        Ref future = query::run_in_default_executor(module.get(), self.get(), "_get_dependencies_via_unearth",
                                                    package_name, version, index_url);
        dependencies = co_await future;
    } catch (pyglue::Error& e) {
        failure = e;
    }
    if (failure) {
        query::log(module.get(), "error", pyglue::fstring("Unearth failed for dependencies ", package_name, "==",
                                                          version, ": ", failure->exception()));
        co_return pyglue::new_list();
    }
    co_return pyglue::expect_return(dependencies, &PyList_Type, "list");
}

pyglue::Coro dependencies_from_indexes(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    if (index_url && pyglue::truthy(index_url)) {
        Ref dependencies =
            co_await pyglue::call_method(self, "_get_dependencies_from_index", package_name, version, index_url);
        co_return pyglue::expect_return(dependencies, &PyList_Type, "list");
    }
    Ref settings = pyglue::call_method(self, "_get_pip_settings");
    Ref index_urls = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("index_urls")));
    IndexSplit split = split_indexes(index_urls.get());
    if (pyglue::truthy(split.primary_url)) {
        query::log(module.get(), "info", pyglue::fstring("Querying primary index for dependencies: ", package_name));
        Ref dependencies = co_await pyglue::call_method(self, "_get_dependencies_from_index", package_name, version,
                                                        split.primary_url);
        if (pyglue::truthy(dependencies)) {
            query::log(module.get(), "info",
                       pyglue::fstring("Found ", query::length_of(dependencies), " dependencies in primary index"));
            co_return pyglue::expect_return(dependencies, &PyList_Type, "list");
        }
    }
    Ref use_secondary = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("use_secondary_urls")));
    Py_ssize_t secondaries = PyList_GET_SIZE(split.secondary_urls.get());
    if (pyglue::truthy(use_secondary) && secondaries > 0) {
        query::log(module.get(), "info",
                   pyglue::fstring("No dependencies in primary, trying ", pyglue::integer(secondaries),
                                   " secondary indexes"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(split.secondary_urls.get()); ++i) {
            Ref url = Ref::borrow(PyList_GET_ITEM(split.secondary_urls.get(), i));
            query::log(module.get(), "info", pyglue::fstring("Querying secondary index: ", url));
            Ref dependencies =
                co_await pyglue::call_method(self, "_get_dependencies_from_index", package_name, version, url);
            if (pyglue::truthy(dependencies)) {
                query::log(module.get(), "info",
                           pyglue::fstring("Found ", query::length_of(dependencies),
                                           " dependencies in secondary index"));
                co_return pyglue::expect_return(dependencies, &PyList_Type, "list");
            }
        }
    }
    query::log(module.get(), "debug",
               pyglue::fstring("No dependencies found for ", package_name, " in any index"));
    co_return pyglue::new_list();
}

PyObject* get_dependencies(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version, index_url] = pyglue::bind<3>(
            "PackageIndexClient.get_dependencies", {"package_name", "version", "index_url"}, 2,
            args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        if (index_url) pyglue::expect_str(index_url, "index_url", true);
        return pyglue::wrap_coroutine(
            module,
            dependencies_from_indexes(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(package_name),
                                      Ref::borrow(version), Ref::borrow(index_url)),
            "get_dependencies", "PackageIndexClient.get_dependencies");
    });
}

PyObject* get_dependencies_from_index(PyObject* module, PyObject* const* args, size_t nargs,
                                      PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version, index_url] = pyglue::bind<3>(
            "PackageIndexClient._get_dependencies_from_index", {"package_name", "version", "index_url"}, 3,
            args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        pyglue::expect_str(index_url, "index_url");
        return pyglue::wrap_coroutine(
            module,
            dependencies_from_index(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(package_name),
                                    Ref::borrow(version), Ref::borrow(index_url)),
            "_get_dependencies_from_index", "PackageIndexClient._get_dependencies_from_index");
    });
}

// Blocking: runs on an executor thread with a finder of its own; results are not cached.
PyObject* get_dependencies_via_unearth(PyObject* module, PyObject* const* args, size_t nargs,
                                       PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version, index_url] = pyglue::bind<3>(
            "PackageIndexClient._get_dependencies_via_unearth", {"package_name", "version", "index_url"}, 3,
            args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        pyglue::expect_str(index_url, "index_url");
        Ref dependencies;
        try {
            std::optional<Ref> requirements = requirements_via_unearth(module, package_name, version, index_url);
            dependencies = requirements ? parse_requirements(args[0], *requirements) : pyglue::new_list();
        } catch (pyglue::Error& e) {
            query::log(module, "debug", pyglue::fstring("Unearth get_dependencies failed: ", e.exception()));
            dependencies = pyglue::new_list();
        }
        return dependencies;
    });
}

PyObject* parse_requirement_method(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [req] = pyglue::bind<1>("PackageIndexClient._parse_requirement", {"req"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(req, "req");
        return parse_requirement(module, req);
    });
}

}  // namespace

void add_dependency_methods(pyglue::ClassBuilder& cls) {
    cls.coroutine_method(
        "get_dependencies", get_dependencies,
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
    cls.coroutine_method(
        "_get_dependencies_from_index", get_dependencies_from_index,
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
    cls.method(
        "_get_dependencies_via_unearth", get_dependencies_via_unearth,
        "PackageIndexClient._get_dependencies_via_unearth(self, str package_name: str, str version: str, "
        "str index_url: str) -> List[Dict[str, Any]]\n"
        "\n"
        "Get dependencies using unearth library by fetching wheel metadata.");
    cls.method(
        "_parse_requirement", parse_requirement_method,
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
