// Extras queries: the extras that one version of a package declares through its requirement markers.
#include "client.hpp"
#include "index_walk.hpp"
#include "json_api.hpp"
#include "pyglue/containers.hpp"
#include "unearth_query.hpp"

#include <optional>

namespace cratewatch {

using pyglue::Ref;

namespace {

// The extra marker rule: a requirement line that contains "extra ==" adds the first quoted name
// that the marker pattern finds in it, exactly as written.
void add_marked_extras(PyObject* module, const Ref& requirements, const Ref& extras) {
    // A line reaches the regex only after the literal containment test, so only lines holding
    // "extra ==" with exactly one space before the "==" are searched, even though the pattern
    // itself allows any spacing.
    Ref needle = pyglue::str("extra ==");
    // Group 1 is the name between the quotes, and either quote kind closes it: for 'pytest; extra
    // == "dev"' it is "dev". re.search stops at the first match, so 'extra == "a" or extra == "b"'
    // adds only "a".
    Ref pattern = pyglue::str("extra\\s*==\\s*['\"]([^'\"]+)['\"]");
    pyglue::for_each(requirements, [&](const Ref& req) {
        if (!pyglue::contains(req, needle)) return;
        // `re` is looked up in the module globals for each matching line, so a rebinding of it
        // takes effect at once.
        Ref match = pyglue::call_method(pyglue::global(module, "re"), "search", pattern, req);
        // re.search gives None when nothing matches, and the truthy test skips that line; `extras`
        // is a set, so a name marked on several lines is kept once.
        if (pyglue::truthy(match)) pyglue::add(extras, pyglue::call_method(match, "group", pyglue::integer(1)));
    });
}

// Copies the items into a new list and sorts it in place. PyList_Sort fails with TypeError on
// items that cannot be compared, and check_int raises that error.
Ref sorted_list(const Ref& items) {
    Ref list = pyglue::list_of(items);
    pyglue::check_int(PyList_Sort(list.get()));
    return list;
}

// A new empty set for each call, so no caller shares one; it is also the empty() fallback of
// extras_via_unearth.
Ref new_set() { return pyglue::check(PySet_New(nullptr)); }

// Everything that asks one index through its JSON API; the caller handles its failures.
pyglue::Coro extras_from_api(Ref module, Ref self, Ref package_name, Ref version, Ref index_url, Ref api_pattern) {
    Ref api_url = version_api_url(api_pattern.get(), package_name.get(), version.get());
    // Exceptions from the session, the request or the body decoding are not caught here: they
    // reach the try_await in extras_from_index.
    ApiAnswer fetched(co_await fetch_api_document(module, self, package_name, index_url, api_url));
    Ref extras = new_set();
    if (fetched) {
        // The defaults apply only to missing keys; a JSON null requires_dist is falsy and is
        // skipped by the truthy test below.
        Ref info = pyglue::get(fetched.document(), "info", pyglue::new_dict());
        Ref requires_dist = pyglue::get(info, "requires_dist", pyglue::new_list());
        if (pyglue::truthy(requires_dist)) add_marked_extras(module.get(), requires_dist, extras);
        // The debug count is logged only when a document came back; a 404 or another status leaves
        // the set empty and logs nothing here.
        pyglue::log(module.get(), "debug",
                    pyglue::fstring("Found {} extras via API for {}", pyglue::length(extras), package_name));
    }
    // An empty set is falsy, so the index walk treats an index with no marked extras as having no
    // answer and moves on.
    co_return extras;
}

pyglue::Coro extras_from_index(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    // An index with a truthy API pattern is asked only through its API; unearth is tried only for
    // indexes without a pattern, never after an API failure.
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        pyglue::Outcome answered =
            co_await pyglue::try_await(extras_from_api(module, self, package_name, version, index_url, api_pattern));
        // A failure is logged and turned into an empty set, so one failing index lets the walk go
        // on to the next one instead of ending the query.
        if (!answered) {
            log_query_failure(module.get(), answered.error, package_name, index_url);
            co_return new_set();
        }
        co_return answered.value;
    }
    if (!unearth_usable_for(module.get(), index_url)) co_return new_set();
    pyglue::Outcome unearthed = co_await pyglue::try_await(
        in_default_executor(module, self, "_get_extras_via_unearth", package_name, version, index_url));
    if (!unearthed) {
        pyglue::log(module.get(), "error",
                    pyglue::fstring("Unearth failed for extras {}=={}: {}", package_name, version, unearthed.error));
        co_return new_set();
    }
    // The executor's answer must be a set, the same type the API path returns.
    co_return pyglue::expect_return(unearthed.value, &PySet_Type, "set");
}

// What get_extras logs while it walks the configured indexes.
constexpr WalkTexts extras_walk_texts{
    .primary_query = "Querying primary index for extras: {}",
    .primary_found = "Found {} extras in primary index",
    .trying_secondaries = "No extras in primary, trying {} secondary indexes",
    .secondary_found = "Found {} extras in secondary index",
    .nothing_found_level = "info",
    .nothing_found = "No extras found for {} in any index",
};

// Whichever index answers, its set is sorted into a list, and nothing found gives a new empty
// list, so get_extras returns lists while _get_extras_from_index returns sets.
constexpr IndexWalk extras_walk{
    .method = "_get_extras_from_index",
    .finish = [](const Ref&, const Ref& extras) { return sorted_list(extras); },
    .nothing_found = pyglue::new_list,
    .texts = &extras_walk_texts,
};

// A version is given, so each index is asked as self._get_extras_from_index(package_name, version,
// url).
pyglue::Coro extras_from_indexes(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    return walk_indexes(std::move(module), std::move(self), std::move(package_name), std::move(version),
                        std::move(index_url), &extras_walk);
}

// Blocking: runs on an executor thread with a finder of its own.
Ref extras_via_unearth(PyObject* module, PyObject*, PyObject* package_name, PyObject* version, PyObject* index_url) {
    // A pyglue::Error raised inside the lambda is logged at debug and replaced by a new empty set.
    return answer_or_empty(
        module,
        [&] {
            Ref extras = new_set();
            // When no requirements come back, the set stays empty.
            if (std::optional<Ref> requirements = requirements_via_unearth(module, package_name, version, index_url))
                add_marked_extras(module, *requirements, extras);
            return extras;
        },
        "debug", "Unearth get_extras failed: {}", new_set);
}

using pyglue::Param;
// get_extras takes None for index_url, which means walking the configured indexes;
// _get_extras_from_index needs a str.
constexpr auto get_extras_params =
    pyglue::params(Param::str("package_name"), Param::str("version"), Param::str("index_url").or_none());
constexpr auto from_index_params =
    pyglue::params(Param::str("package_name"), Param::str("version"), Param::str("index_url"));

}  // namespace

// _get_extras_via_unearth is registered as a plain blocking method because it runs on an executor
// thread; the other two are coroutines.
void add_extras_methods(pyglue::ClassBuilder& cls) {
    cls.coroutine_method<get_extras_params, extras_from_indexes>(
        "get_extras",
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
    cls.coroutine_method<from_index_params, extras_from_index>(
        "_get_extras_from_index",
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
    cls.method<from_index_params, extras_via_unearth>(
        "_get_extras_via_unearth",
        "PackageIndexClient._get_extras_via_unearth(self, str package_name: str, str version: str, "
        "str index_url: str) -> Set[str]\n"
        "\n"
        "Get extras using unearth library by fetching wheel metadata.");
}

}  // namespace cratewatch
