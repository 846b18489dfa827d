// Version queries: every version one index lists for a package, newest first.
#include "client.hpp"
#include "index_query.hpp"
#include "pyglue/args.hpp"

#include <optional>

namespace cratewatch {

using pyglue::Ref;

namespace {

// sorted(pairs, key=itemgetter(0), reverse=True) and the second element of each pair: Python's own
// stable sort, so versions that compare equal keep the order in which they were read.
Ref strings_by_version_descending(const Ref& pairs) {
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

// The API variant of the version ordering: with packaging usable (the module flag), a string
// that `Version` refuses for any reason is dropped; otherwise plain descending string order.
Ref order_api_versions(PyObject* module, const Ref& versions) {
    if (!pyglue::truthy(pyglue::global(module, "PACKAGING_AVAILABLE"))) {
        Ref sorted = versions;
        pyglue::call(pyglue::getattr(sorted, "sort"), pyglue::kw("reverse", Py_True));
        return sorted;
    }
    Ref version_class = pyglue::global(module, "Version");
    Ref pairs = pyglue::new_list();
    Py_ssize_t n = PyList_GET_SIZE(versions.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref text = Ref::borrow(PyList_GET_ITEM(versions.get(), i));
        Ref parsed;
        try {
            parsed = pyglue::call(version_class, text);
        } catch (pyglue::Error&) {
            continue;
        }
        Ref pair = pyglue::check(PyTuple_Pack(2, parsed.get(), text.get()));
        pyglue::check_int(PyList_Append(pairs.get(), pair.get()));
    }
    return strings_by_version_descending(pairs);
}

// `from packaging.version import Version, InvalidVersion`, as the statement does it.
std::pair<Ref, Ref> import_version_classes() {
    Ref builtins = pyglue::check(PyImport_ImportModule("builtins"));
    Ref names = pyglue::check(Py_BuildValue("(ss)", "Version", "InvalidVersion"));
    Ref package = pyglue::call(pyglue::getattr(builtins, "__import__"), pyglue::str("packaging.version"),
                               pyglue::none(), pyglue::none(), names, pyglue::integer(0));
    auto take = [&](const char* name) {
        PyObject* value = nullptr;
        if (pyglue::check_int(PyObject_GetOptionalAttrString(package.get(), name, &value)) == 0)
            pyglue::raise_format(PyExc_ImportError, "cannot import name '%s' from 'packaging.version'", name);
        return Ref::steal(value);
    };
    Ref version = take("Version");
    Ref invalid = take("InvalidVersion");
    return {version, invalid};
}

// The unearth variant of the version ordering: packaging imported here, only InvalidVersion drops
// a string; without packaging, plain descending string order.
Ref order_unearth_versions(const Ref& versions) {
    try {
        auto [version_class, invalid_version] = import_version_classes();
        Ref pairs = pyglue::new_list();
        Py_ssize_t n = PyList_GET_SIZE(versions.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref text = Ref::borrow(PyList_GET_ITEM(versions.get(), i));
            Ref parsed;
            try {
                parsed = pyglue::call(version_class, text);
            } catch (pyglue::Error& e) {
                if (e.matches(invalid_version.get())) continue;
                throw;
            }
            Ref pair = pyglue::check(PyTuple_Pack(2, parsed.get(), text.get()));
            pyglue::check_int(PyList_Append(pairs.get(), pair.get()));
        }
        return strings_by_version_descending(pairs);
    } catch (pyglue::Error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    pyglue::call(pyglue::getattr(versions, "sort"), pyglue::kw("reverse", Py_True));
    return versions;
}

// Everything that asks one index through its JSON API (steps inside the method's one handler).
pyglue::Coro versions_from_api(Ref module, Ref self, Ref package_name, Ref index_url, Ref api_pattern) {
    Ref result;
    std::optional<pyglue::Error> failure;
    try {
        Ref api_url = package_api_url(module.get(), api_pattern.get(), package_name.get());
        Ref fetched = co_await query::fetch_api_document(module, self, package_name, index_url, api_url);
        if (fetched.is_none()) {
            result = pyglue::new_list();
        } else {
            Ref document = Ref::borrow(PyTuple_GET_ITEM(fetched.get(), 0));
            Ref releases = pyglue::call_method(document, "get", pyglue::str("releases"), pyglue::new_dict());
            Ref versions = pyglue::check(PySequence_List(pyglue::call_method(releases, "keys").get()));
            result = order_api_versions(module.get(), versions);
            query::log(module.get(), "debug",
                       pyglue::fstring("Found ", pyglue::integer(PyList_GET_SIZE(result.get())),
                                       " versions via API for ", package_name));
        }
    } catch (pyglue::Error& e) {
        failure = e;
    }
    if (failure) {
        query::log_query_failure(module.get(), *failure, package_name, index_url);
        result = pyglue::new_list();
    }
    co_return result;
}

pyglue::Coro versions_from_index(Ref module, Ref self, Ref package_name, Ref index_url) {
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        Ref versions = co_await versions_from_api(module, self, package_name, index_url, api_pattern);
        co_return pyglue::expect_return(versions, &PyList_Type, "list");
    }
    if (!pyglue::truthy(pyglue::global(module.get(), "UNEARTH_AVAILABLE"))) {
        query::log(module.get(), "debug", pyglue::fstring("No API pattern and unearth not available for ", index_url));
        co_return pyglue::new_list();
    }
    Ref versions;
    std::optional<pyglue::Error> failure;
    try {
        Ref future = query::run_in_default_executor(module.get(), self.get(), "_get_versions_via_unearth",
                                                    package_name, index_url);
        versions = co_await future;
    } catch (pyglue::Error& e) {
        failure = e;
    }
    if (failure) {
        query::log(module.get(), "error", pyglue::fstring("Unearth failed for ", package_name, " at ", index_url, ": ",
                                                          failure->exception()));
        co_return pyglue::new_list();
    }
    co_return pyglue::expect_return(versions, &PyList_Type, "list");
}

pyglue::Coro versions_from_indexes(Ref module, Ref self, Ref package_name, Ref index_url) {
    if (index_url && pyglue::truthy(index_url)) {
        Ref versions = co_await pyglue::call_method(self, "_get_versions_from_index", package_name, index_url);
        co_return pyglue::expect_return(versions, &PyList_Type, "list");
    }
    Ref settings = pyglue::call_method(self, "_get_pip_settings");
    Ref index_urls = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("index_urls")));
    IndexSplit split = split_indexes(index_urls.get());
    if (pyglue::truthy(split.primary_url)) {
        query::log(module.get(), "info", pyglue::fstring("Querying primary index for ", package_name, " versions"));
        Ref versions = co_await pyglue::call_method(self, "_get_versions_from_index", package_name, split.primary_url);
        if (pyglue::truthy(versions)) {
            query::log(module.get(), "info",
                       pyglue::fstring("Found ", query::length_of(versions),
                                       " versions in primary index"));
            co_return pyglue::expect_return(versions, &PyList_Type, "list");
        }
    }
    Ref use_secondary = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("use_secondary_urls")));
    Py_ssize_t secondaries = PyList_GET_SIZE(split.secondary_urls.get());
    if (pyglue::truthy(use_secondary) && secondaries > 0) {
        query::log(module.get(), "info",
                   pyglue::fstring("No results in primary, trying ", pyglue::integer(secondaries),
                                   " secondary indexes"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(split.secondary_urls.get()); ++i) {
            Ref url = Ref::borrow(PyList_GET_ITEM(split.secondary_urls.get(), i));
            query::log(module.get(), "info", pyglue::fstring("Querying secondary index: ", url));
            Ref versions = co_await pyglue::call_method(self, "_get_versions_from_index", package_name, url);
            if (pyglue::truthy(versions)) {
                query::log(module.get(), "info",
                           pyglue::fstring("Found ", query::length_of(versions),
                                           " versions in secondary index"));
                co_return pyglue::expect_return(versions, &PyList_Type, "list");
            }
        }
    }
    query::log(module.get(), "warning", pyglue::fstring("No versions found for ", package_name, " in any index"));
    co_return pyglue::new_list();
}

PyObject* get_versions(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, index_url] = pyglue::bind<2>(
            "PackageIndexClient.get_versions", {"package_name", "index_url"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        if (index_url) pyglue::expect_str(index_url, "index_url", true);
        return pyglue::wrap_coroutine(module,
                                      versions_from_indexes(Ref::borrow(module), Ref::borrow(args[0]),
                                                            Ref::borrow(package_name), Ref::borrow(index_url)),
                                      "get_versions", "PackageIndexClient.get_versions");
    });
}

PyObject* get_versions_from_index(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, index_url] = pyglue::bind<2>(
            "PackageIndexClient._get_versions_from_index", {"package_name", "index_url"}, 2, args + 1, nargs - 1,
            kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(index_url, "index_url");
        return pyglue::wrap_coroutine(module,
                                      versions_from_index(Ref::borrow(module), Ref::borrow(args[0]),
                                                          Ref::borrow(package_name), Ref::borrow(index_url)),
                                      "_get_versions_from_index", "PackageIndexClient._get_versions_from_index");
    });
}

// Blocking: runs on an executor thread. The finder is created per call and shared with nobody.
PyObject* get_versions_via_unearth(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, index_url] = pyglue::bind<2>(
            "PackageIndexClient._get_versions_via_unearth", {"package_name", "index_url"}, 2, args + 1, nargs - 1,
            kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(index_url, "index_url");
        Ref result;
        try {
            Ref index_urls = pyglue::check(PyList_New(1));
            PyList_SET_ITEM(index_urls.get(), 0, Py_NewRef(index_url));
            Ref finder = pyglue::call(pyglue::global(module, "PackageFinder"), pyglue::kw("index_urls", index_urls));
            Ref packages = pyglue::check(
                PySequence_List(pyglue::call_method(finder, "find_all_packages", package_name).get()));
            Ref distinct = pyglue::check(PySet_New(nullptr));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packages.get()); ++i) {
                Ref version = pyglue::getattr(PyList_GET_ITEM(packages.get(), i), "version");
                pyglue::check_int(PySet_Add(distinct.get(), pyglue::str_of(version.get()).get()));
            }
            Ref versions = pyglue::check(PySequence_List(distinct.get()));
            result = order_unearth_versions(versions);
        } catch (pyglue::Error& e) {
            query::log(module, "error", pyglue::fstring("Unearth _get_versions failed: ", e.exception()));
            result = pyglue::new_list();
        }
        return pyglue::expect_return(result, &PyList_Type, "list");
    });
}

}  // namespace

void add_version_methods(pyglue::ClassBuilder& cls) {
    cls.coroutine_method(
        "get_versions", get_versions,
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
    cls.coroutine_method(
        "_get_versions_from_index", get_versions_from_index,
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
    cls.method(
        "_get_versions_via_unearth", get_versions_via_unearth,
        "PackageIndexClient._get_versions_via_unearth(self, str package_name: str, str index_url: str) -> List[str]\n"
        "\n"
        "Get versions using unearth library (synchronous).");
}

}  // namespace cratewatch
