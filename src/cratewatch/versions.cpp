// Version queries: every version one index lists for a package, newest first.
#include "client.hpp"
#include "document/versions_document.hpp"
#include "index_walk.hpp"
#include "json_api.hpp"
#include "originals.hpp"
#include "pyglue/containers.hpp"
#include "pyglue/imports.hpp"
#include "unearth_query.hpp"
#include "version_order.hpp"

namespace cratewatch {

using pyglue::Ref;

namespace {

// The native ordering, when it gives what the Python below would: version_class is packaging's
// own Version, and the InvalidVersion it raises for a string it refuses is caught by `refused`.
std::optional<Ref> native_version_order(const Ref& versions, const Ref& version_class, PyObject* refused) {
    const originals::Originals& real = originals::get();
    if (!real.version_class.is(version_class.get())) return std::nullopt;
    if (!originals::invalid_version_is_real() || !PyErr_GivenExceptionMatches(real.invalid_version.get(), refused))
        return std::nullopt;
    return version_order::newest_first(versions.get());
}

// The strings of `versions` ordered by version_class(string), newest first:
// sorted(pairs, key=itemgetter(0), reverse=True), Python's own stable sort, so versions that compare
// equal keep the order in which they were read. A string whose parsing raises `refused` (an
// Exception class) is dropped; any other exception propagates.
Ref strings_by_version_descending(const Ref& versions, const Ref& version_class, PyObject* refused) {
    if (std::optional<Ref> ordered = native_version_order(versions, version_class, refused)) return *ordered;
    Ref pairs = pyglue::new_list();
    Py_ssize_t count = PyList_GET_SIZE(versions.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref text = Ref::borrow(PyList_GET_ITEM(versions.get(), i));
        Ref parsed;
        try {
            parsed = pyglue::call(version_class, text);
        } catch (pyglue::Error& e) {
            if (e.matches(refused)) continue;
            throw;
        }
        Ref pair = pyglue::check(PyTuple_Pack(2, parsed.get(), text.get()));
        pyglue::append(pairs, pair);
    }
    Ref operator_module = pyglue::check(PyImport_ImportModule("operator"));
    Ref first = pyglue::call_method(operator_module, "itemgetter", pyglue::integer(0));
    Ref sort = pyglue::getattr(pairs, "sort");
    pyglue::call(sort, pyglue::kw("key", first), pyglue::kw("reverse", Py_True));
    Py_ssize_t n = PyList_GET_SIZE(pairs.get());
    Ref ordered = pyglue::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);  // borrowed from the list we own
        PyList_SET_ITEM(ordered.get(), i, Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
    }
    return ordered;
}

// versions.sort(reverse=True): plain descending string order, in place.
Ref strings_descending(const Ref& versions) {
    pyglue::call(pyglue::getattr(versions, "sort"), pyglue::kw("reverse", Py_True));
    return versions;
}

// The API variant of the version ordering: with packaging usable (the module flag), a string
// that `Version` refuses for any reason is dropped; otherwise plain descending string order.
Ref order_api_versions(PyObject* module, const Ref& versions) {
    if (!pyglue::truthy(pyglue::global(module, "PACKAGING_AVAILABLE"))) return strings_descending(versions);
    return strings_by_version_descending(versions, pyglue::global(module, "Version"), PyExc_Exception);
}

// The unearth variant of the version ordering: `from packaging.version import Version,
// InvalidVersion` here, and only InvalidVersion drops a string; without packaging, plain descending
// string order.
Ref order_unearth_versions(PyObject* module, const Ref& versions) {
    try {
        Ref source = pyglue::import_source(module, "packaging.version", {"Version", "InvalidVersion"});
        Ref version_class = pyglue::import_name(source, "Version");
        Ref invalid_version = pyglue::import_name(source, "InvalidVersion");
        return strings_by_version_descending(versions, version_class, invalid_version.get());
    } catch (pyglue::Error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return strings_descending(versions);
}

// Everything that asks one index through its JSON API; the caller handles its failures.
pyglue::Coro versions_from_api(Ref module, Ref self, Ref package_name, Ref index_url, Ref api_pattern) {
    Ref api_url = package_api_url(module.get(), api_pattern.get(), package_name.get());
    ApiAnswer fetched(
        co_await fetch_api_document(module, self, package_name, index_url, api_url, document::read_versions_document));
    if (!fetched) co_return pyglue::new_list();
    Ref releases = pyglue::get(fetched.document(), "releases", pyglue::new_dict());
    Ref versions = pyglue::key_list(releases);
    Ref ordered = order_api_versions(module.get(), versions);
    pyglue::log(module.get(), "debug",
                pyglue::fstring("Found {} versions via API for {}", pyglue::length(ordered), package_name));
    co_return ordered;
}

pyglue::Coro versions_from_index(Ref module, Ref self, Ref package_name, Ref index_url) {
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        pyglue::Outcome answered =
            co_await pyglue::try_await(versions_from_api(module, self, package_name, index_url, api_pattern));
        if (!answered) {
            log_query_failure(module.get(), answered.error, package_name, index_url);
            co_return pyglue::new_list();
        }
        co_return pyglue::expect_return(answered.value, &PyList_Type, "list");
    }
    if (!unearth_usable_for(module.get(), index_url)) co_return pyglue::new_list();
    pyglue::Outcome unearthed = co_await pyglue::try_await(
        in_default_executor(module, self, "_get_versions_via_unearth", package_name, index_url));
    if (!unearthed) {
        pyglue::log(module.get(), "error",
                    pyglue::fstring("Unearth failed for {} at {}: {}", package_name, index_url, unearthed.error));
        co_return pyglue::new_list();
    }
    co_return pyglue::expect_return(unearthed.value, &PyList_Type, "list");
}

// What get_versions logs while it walks the configured indexes.
constexpr WalkTexts version_walk_texts{
    .primary_query = "Querying primary index for {} versions",
    .primary_found = "Found {} versions in primary index",
    .trying_secondaries = "No results in primary, trying {} secondary indexes",
    .secondary_found = "Found {} versions in secondary index",
    .nothing_found_level = "warning",
    .nothing_found = "No versions found for {} in any index",
};

constexpr IndexWalk version_walk{
    .method = "_get_versions_from_index",
    .finish = [](const Ref&, const Ref& versions) { return pyglue::expect_return(versions, &PyList_Type, "list"); },
    .nothing_found = pyglue::new_list,
    .texts = &version_walk_texts,
};

pyglue::Coro versions_from_indexes(Ref module, Ref self, Ref package_name, Ref index_url) {
    return walk_indexes(std::move(module), std::move(self), std::move(package_name), Ref(), std::move(index_url),
                        &version_walk);
}

// Blocking: runs on an executor thread. The finder is created per call and shared with nobody.
Ref versions_via_unearth(PyObject* module, PyObject*, PyObject* package_name, PyObject* index_url) {
    Ref versions = answer_or_empty(
        module,
        [&] {
            Ref packages = with_unearth_finder(module, index_url, [&](const Ref& finder) {
                return pyglue::list_of(pyglue::call_method(finder, "find_all_packages", package_name));
            });
            Ref distinct = pyglue::check(PySet_New(nullptr));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packages.get()); ++i) {
                Ref version = pyglue::getattr(PyList_GET_ITEM(packages.get(), i), "version");
                pyglue::add(distinct, pyglue::str_of(version.get()));
            }
            return order_unearth_versions(module, pyglue::list_of(distinct));
        },
        "error", "Unearth _get_versions failed: {}", pyglue::new_list);
    return pyglue::expect_return(versions, &PyList_Type, "list");
}

using pyglue::Param;
constexpr auto get_versions_params = pyglue::params(Param::str("package_name"), Param::str("index_url").or_none());
constexpr auto from_index_params = pyglue::params(Param::str("package_name"), Param::str("index_url"));

}  // namespace

void add_version_methods(pyglue::ClassBuilder& cls) {
    cls.coroutine_method<get_versions_params, versions_from_indexes>(
        "get_versions",
        "PackageIndexClient.get_versions(self, str package_name: str, str index_url: Optional[str] = None) "
        "-> List[str]\n"
        "\n"
        "Get all versions for a package from first available repo or specific index.\n"
        "\n"
        "Args:\n"
        "    package_name: The package name to query.\n"
        "    index_url: Optional specific index URL to query.\n"
        "\n"
        "Returns:\n"
        "    List of version strings sorted descending (latest first), \n"
        "    or empty list if not found.");
    cls.coroutine_method<from_index_params, versions_from_index>(
        "_get_versions_from_index",
        "PackageIndexClient._get_versions_from_index(self, str package_name: str, str index_url: str) -> List[str]\n"
        "\n"
        "Get versions from a specific index.\n"
        "\n"
        "Args:\n"
        "    package_name: The package name to query.\n"
        "    index_url: The index URL to query.\n"
        "\n"
        "Returns:\n"
        "    List of version strings, or empty list on error.");
    cls.method<from_index_params, versions_via_unearth>(
        "_get_versions_via_unearth",
        "PackageIndexClient._get_versions_via_unearth(self, str package_name: str, str index_url: str) -> List[str]\n"
        "\n"
        "Get versions using unearth library (synchronous).");
}

}  // namespace cratewatch
