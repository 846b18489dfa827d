// Extras queries: the extras that one version of a package declares through its requirement markers.
#include "client.hpp"
#include "index_query.hpp"
#include "pyglue/args.hpp"
#include "unearth_metadata.hpp"

#include <optional>

namespace cratewatch {

using pyglue::Ref;

namespace {

// The extra marker rule: a requirement line that contains "extra ==" adds the first quoted name
// that the marker pattern finds in it, exactly as written.
void add_marked_extras(PyObject* module, const Ref& requirements, const Ref& extras) {
    Ref needle = pyglue::str("extra ==");
    Ref pattern = pyglue::str("extra\\s*==\\s*['\"]([^'\"]+)['\"]");
    Ref it = pyglue::check(PyObject_GetIter(requirements.get()));
    while (Ref req = Ref::steal(PyIter_Next(it.get()))) {
        if (!pyglue::check_int(PySequence_Contains(req.get(), needle.get()))) continue;
        Ref match = pyglue::call_method(pyglue::global(module, "re"), "search", pattern, req);
        if (pyglue::truthy(match)) {
            pyglue::check_int(PySet_Add(extras.get(), pyglue::call_method(match, "group", pyglue::integer(1)).get()));
        }
    }
    if (PyErr_Occurred()) pyglue::raise_current();
}

Ref sorted_list(const Ref& items) {
    Ref list = pyglue::check(PySequence_List(items.get()));
    pyglue::check_int(PyList_Sort(list.get()));
    return list;
}

pyglue::Coro extras_from_api(Ref module, Ref self, Ref package_name, Ref version, Ref index_url, Ref api_pattern) {
    Ref result;
    std::optional<pyglue::Error> failure;
    try {
        Ref api_url = version_api_url(api_pattern.get(), package_name.get(), version.get());
        Ref fetched = co_await query::fetch_api_document(module, self, package_name, index_url, api_url);
        result = pyglue::check(PySet_New(nullptr));
        if (!fetched.is_none()) {
            Ref document = Ref::borrow(PyTuple_GET_ITEM(fetched.get(), 0));
            Ref info = pyglue::call_method(document, "get", pyglue::str("info"), pyglue::new_dict());
            Ref requires_dist = pyglue::call_method(info, "get", pyglue::str("requires_dist"), pyglue::new_list());
            if (pyglue::truthy(requires_dist)) add_marked_extras(module.get(), requires_dist, result);
            query::log(module.get(), "debug",
                       pyglue::fstring("Found ", query::length_of(result), " extras via API for ", package_name));
        }
    } catch (pyglue::Error& e) {
        failure = e;
    }
    if (failure) {
        query::log_query_failure(module.get(), *failure, package_name, index_url);
        result = pyglue::check(PySet_New(nullptr));
    }
    co_return result;
}

pyglue::Coro extras_from_index(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        Ref extras = co_await extras_from_api(module, self, package_name, version, index_url, api_pattern);
        co_return extras;
    }
    if (!pyglue::truthy(pyglue::global(module.get(), "UNEARTH_AVAILABLE"))) {
        query::log(module.get(), "debug", pyglue::fstring("No API pattern and unearth not available for ", index_url));
        co_return pyglue::check(PySet_New(nullptr));
    }
    Ref extras;
    std::optional<pyglue::Error> failure;
    try {
        Ref future = query::run_in_default_executor(module.get(), self.get(), "_get_extras_via_unearth", package_name,
                                                    version, index_url);
        extras = co_await future;
    } catch (pyglue::Error& e) {
        failure = e;
    }
    if (failure) {
        query::log(module.get(), "error", pyglue::fstring("Unearth failed for extras ", package_name, "==", version,
                                                          ": ", failure->exception()));
        co_return pyglue::check(PySet_New(nullptr));
    }
    co_return pyglue::expect_return(extras, &PySet_Type, "set");
}

pyglue::Coro extras_from_indexes(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    if (index_url && pyglue::truthy(index_url)) {
        Ref extras = co_await pyglue::call_method(self, "_get_extras_from_index", package_name, version, index_url);
        co_return sorted_list(extras);
    }
    Ref settings = pyglue::call_method(self, "_get_pip_settings");
    Ref index_urls = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("index_urls")));
    IndexSplit split = split_indexes(index_urls.get());
    if (pyglue::truthy(split.primary_url)) {
        query::log(module.get(), "info", pyglue::fstring("Querying primary index for extras: ", package_name));
        Ref extras =
            co_await pyglue::call_method(self, "_get_extras_from_index", package_name, version, split.primary_url);
        if (pyglue::truthy(extras)) {
            query::log(module.get(), "info",
                       pyglue::fstring("Found ", query::length_of(extras), " extras in primary index"));
            co_return sorted_list(extras);
        }
    }
    Ref use_secondary = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("use_secondary_urls")));
    Py_ssize_t secondaries = PyList_GET_SIZE(split.secondary_urls.get());
    if (pyglue::truthy(use_secondary) && secondaries > 0) {
        query::log(module.get(), "info",
                   pyglue::fstring("No extras in primary, trying ", pyglue::integer(secondaries),
                                   " secondary indexes"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(split.secondary_urls.get()); ++i) {
            Ref url = Ref::borrow(PyList_GET_ITEM(split.secondary_urls.get(), i));
            query::log(module.get(), "info", pyglue::fstring("Querying secondary index: ", url));
            Ref extras = co_await pyglue::call_method(self, "_get_extras_from_index", package_name, version, url);
            if (pyglue::truthy(extras)) {
                query::log(module.get(), "info",
                           pyglue::fstring("Found ", query::length_of(extras), " extras in secondary index"));
                co_return sorted_list(extras);
            }
        }
    }
    query::log(module.get(), "info", pyglue::fstring("No extras found for ", package_name, " in any index"));
    co_return pyglue::new_list();
}

PyObject* get_extras(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version, index_url] = pyglue::bind<3>(
            "PackageIndexClient.get_extras", {"package_name", "version", "index_url"}, 2,
            args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        if (index_url) pyglue::expect_str(index_url, "index_url", true);
        return pyglue::wrap_coroutine(
            module,
            extras_from_indexes(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(package_name),
                                Ref::borrow(version), Ref::borrow(index_url)),
            "get_extras", "PackageIndexClient.get_extras");
    });
}

PyObject* get_extras_from_index(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version, index_url] = pyglue::bind<3>(
            "PackageIndexClient._get_extras_from_index", {"package_name", "version", "index_url"}, 3,
            args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        pyglue::expect_str(index_url, "index_url");
        return pyglue::wrap_coroutine(
            module,
            extras_from_index(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(package_name),
                              Ref::borrow(version), Ref::borrow(index_url)),
            "_get_extras_from_index", "PackageIndexClient._get_extras_from_index");
    });
}

// Blocking: runs on an executor thread with a finder of its own.
PyObject* get_extras_via_unearth(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version, index_url] = pyglue::bind<3>(
            "PackageIndexClient._get_extras_via_unearth", {"package_name", "version", "index_url"}, 3,
            args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        pyglue::expect_str(index_url, "index_url");
        Ref extras = pyglue::check(PySet_New(nullptr));
        try {
            if (std::optional<Ref> requirements = requirements_via_unearth(module, package_name, version, index_url))
                add_marked_extras(module, *requirements, extras);
        } catch (pyglue::Error& e) {
            query::log(module, "debug", pyglue::fstring("Unearth get_extras failed: ", e.exception()));
            extras = pyglue::check(PySet_New(nullptr));
        }
        return extras;
    });
}

}  // namespace

void add_extras_methods(pyglue::ClassBuilder& cls) {
    cls.coroutine_method(
        "get_extras", get_extras,
        "PackageIndexClient.get_extras(self, str package_name: str, str version: str, "
        "str index_url: Optional[str] = None) -> List[str]\n"
        "\n"
        "Get extras for a package/version from first available repo or specific index.\n"
        "\n"
        "Args:\n"
        "    package_name: The package name to query.\n"
        "    version: The specific version to query.\n"
        "    index_url: Optional specific index URL to query.\n"
        "\n"
        "Returns:\n"
        "    List of extra names sorted alphabetically, or empty list if not found.");
    cls.coroutine_method(
        "_get_extras_from_index", get_extras_from_index,
        "PackageIndexClient._get_extras_from_index(self, str package_name: str, str version: str, "
        "str index_url: str) -> Set[str]\n"
        "\n"
        "Get extras from a specific index.\n"
        "\n"
        "Args:\n"
        "    package_name: The package name to query.\n"
        "    version: The specific version to query.\n"
        "    index_url: The index URL to query.\n"
        "\n"
        "Returns:\n"
        "    Set of extra names, or empty set on error.");
    cls.method(
        "_get_extras_via_unearth", get_extras_via_unearth,
        "PackageIndexClient._get_extras_via_unearth(self, str package_name: str, str version: str, "
        "str index_url: str) -> Set[str]\n"
        "\n"
        "Get extras using unearth library by fetching wheel metadata.");
}

}  // namespace cratewatch
