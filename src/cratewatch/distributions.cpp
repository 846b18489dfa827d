// The cached map of installed distributions and the check of a requirement against it.
#include "client.hpp"
#include "pyglue/containers.hpp"
#include "pyglue/fstring.hpp"

namespace cratewatch {

using pyglue::Ref;

namespace {

// The metadata "Name" of a distribution as a str, or an empty Ref when it has none that names a
// package (missing, None, not a str): such a distribution cannot be asked for by name, so it is
// left out instead of failing every later check.
Ref distribution_name(const Ref& dist) {
    Ref metadata = pyglue::getattr(dist, "metadata");
    // Asked first: item access of a missing header warns about its deprecated None result.
    if (!pyglue::contains(metadata, pyglue::interned("Name"))) return {};
    PyObject* name = nullptr;
    // PyMapping_GetOptionalItem returns 0 instead of raising when the key is absent, so a header
    // missing at this point skips the distribution.
    if (pyglue::check_int(PyMapping_GetOptionalItem(metadata.get(), pyglue::interned("Name"), &name)) == 0) return {};
    Ref owned = Ref::steal(name);
    if (!PyUnicode_Check(name)) return {};
    // A str subclass is converted to an exact str, so the cache key is built from a plain str.
    if (!PyUnicode_CheckExact(name)) return pyglue::str_of(name);
    return owned;
}

void fill_distributions(PyObject* module, PyObject* self, PyObject* cache) {
    Ref importlib = pyglue::global(module, "importlib");
    // Iterates every distribution importlib.metadata finds. When two share a normalised name, the
    // later one overwrites the earlier.
    Ref distributions = pyglue::call_method(pyglue::getattr(importlib, "metadata"), "distributions");
    Ref dists = pyglue::iterate(distributions);
    while (Ref dist = pyglue::next_item(dists)) {
        Ref name = distribution_name(dist);
        if (!name) continue;
        // Keys go through self._normalize_name, the same call check_specifier_in_dist uses, so
        // lookups and stored keys agree even under an override.
        Ref key = pyglue::call_method(self, "_normalize_name", name);
        pyglue::check_int(PyObject_SetItem(cache, key.get(), dist.get()));
    }

    Ref sys = pyglue::global(module, "sys");
    Ref stdlib_names = pyglue::new_list();
    PyObject* found = nullptr;
    // sys.stdlib_module_names exists only from Python 3.10. Without it, stdlib_names stays an
    // empty list and no standard-library entries are added.
    if (pyglue::check_int(PyObject_GetOptionalAttr(sys.get(), pyglue::interned("stdlib_module_names"), &found)) == 1)
        stdlib_names = Ref::steal(found);
    Ref version_words = pyglue::call_method(pyglue::getattr(sys, "version"), "split");
    // The first word of sys.version is the version number: "3.12.1 (main, ...)" gives "3.12.1".
    Ref python_version = pyglue::check(PySequence_GetItem(version_words.get(), 0));

    // Each standard-library module name not already taken is mapped to _dummy_dist(name,
    // python_version), so a lookup of such a module reports the interpreter's version.
    Ref dummy_dist = pyglue::global(module, "_dummy_dist");
    Ref names = pyglue::iterate(stdlib_names);
    while (Ref name = pyglue::next_item(names)) {
        Ref key = pyglue::call_method(self, "_normalize_name", name);
        // An installed distribution wins over a standard-library module of the same normalised name.
        if (!pyglue::contains(cache, key))
            pyglue::check_int(PyObject_SetItem(cache, key.get(), pyglue::call(dummy_dist, name, python_version).get()));
    }
}

Ref get_current_distributions(PyObject* module, PyObject* self) {
    // None means not built yet. Any other value is returned after checking that it is a dict.
    Ref cache = pyglue::getattr(self, "_distributions_cache");
    if (!cache.is_none()) return pyglue::expect_return(std::move(cache), &PyDict_Type, "dict");

    cache = pyglue::new_dict();
    // The empty dict is stored on the instance before it is filled, and the fill writes into that
    // same object.
    pyglue::setattr(self, "_distributions_cache", cache);
    try {
        fill_distributions(module, self, cache.get());
    } catch (...) {
        // Never leave a half-built map behind to be served as if it were complete.
        try {
            // Resets the attribute to None. If that reset itself fails, its error is cleared so
            // the original exception is the one re-raised.
            pyglue::setattr(self, "_distributions_cache", Py_None);
        } catch (pyglue::BaseError&) {
            PyErr_Clear();
        }
        throw;
    }
    // Reads the attribute back, so the result is whatever is stored on the instance after the
    // fill, checked to be a dict.
    return pyglue::expect_return(pyglue::getattr(self, "_distributions_cache"), &PyDict_Type, "dict");
}

Ref clear_distributions_cache(PyObject*, PyObject* self) {
    // The next _get_current_distributions rebuilds the whole map, picking up packages installed or
    // removed since.
    pyglue::setattr(self, "_distributions_cache", Py_None);
    return pyglue::none();
}

// The extras that a distribution's requirement lines are conditioned on, lower-cased.
Ref available_extras(PyObject* module, const Ref& dist) {
    Ref requires_dist =
        pyglue::call_method(pyglue::getattr(dist, "metadata"), "get_all", pyglue::interned("Requires-Dist"));
    // get_all returns None when there is no Requires-Dist header; that is treated as an empty
    // list.
    if (!pyglue::truthy(requires_dist)) requires_dist = pyglue::new_list();
    Ref extras = pyglue::check(PySet_New(nullptr));
    Ref lines = pyglue::iterate(requires_dist);
    while (Ref line = pyglue::next_item(lines)) {
        // Only lines containing the literal "extra ==" reach the regular expression below.
        if (!pyglue::contains(line, pyglue::interned("extra =="))) continue;
        Ref re = pyglue::global(module, "re");
        // 'pysocks; extra == "Socks"' yields "Socks", stored lower-cased as "socks". Single or
        // double quotes are both accepted.
        Ref match = pyglue::call_method(re, "search", pyglue::interned(R"(extra\s*==\s*["']([^"']+)["'])"), line);
        if (!pyglue::truthy(match)) continue;
        Ref extra = pyglue::call_method(pyglue::call_method(match, "group", pyglue::integer(1)), "lower");
        pyglue::add(extras, extra);
    }
    return extras;
}

// The installed version when it satisfies version_spec (any exception there means "not satisfied").
bool version_satisfies(PyObject* module, PyObject* package_name, PyObject* version_spec, const Ref& installed) {
    try {
        // SpecifierSet and Version are module globals; ">=1.0,<2.0" contains "1.5.0" but not
        // "2.0".
        Ref specifiers = pyglue::call(pyglue::global(module, "SpecifierSet"), version_spec);
        Ref version = pyglue::call(pyglue::global(module, "Version"), installed);
        return pyglue::contains(specifiers, version);
    } catch (pyglue::Error& e) {
        pyglue::log(module, "debug",
                    pyglue::fstring("Error checking version spec for {}: {}", package_name, e.exception()));
        return false;
    }
}

Ref check_specifier_in_dist(PyObject* module, PyObject* self, PyObject* package_name, PyObject* version_spec,
                            PyObject* extras) {
    // The pointer is null when extras was not passed and is treated like an explicit None.
    if (!extras) extras = Py_None;

    // Without the packaging library every check answers None, before the distributions map is
    // built.
    if (!pyglue::truthy(pyglue::global(module, "PACKAGING_AVAILABLE"))) {
        pyglue::log(module, "debug", pyglue::str("packaging library not available, cannot check distributions"));
        return pyglue::none();
    }

    Ref distributions = pyglue::call_method(self, "_get_current_distributions");
    Ref key = pyglue::call_method(self, "_normalize_name", package_name);
    // A name missing from the map yields None here, so a package that is not installed answers
    // None.
    Ref dist = pyglue::get(distributions, key);
    if (dist.is_none()) return pyglue::none();

    // A missing or empty Version header answers None, since there is no version to return or
    // compare.
    Ref installed = pyglue::get(pyglue::getattr(dist, "metadata"), "Version");
    if (!pyglue::truthy(installed)) return pyglue::none();

    // An empty or whitespace-only spec means any version, so the specifier check is skipped.
    if (pyglue::truthy(version_spec) && pyglue::truthy(pyglue::call_method(version_spec, "strip"))) {
        if (!version_satisfies(module, package_name, version_spec, installed)) return pyglue::none();
    }

    // Each requested extra, lower-cased, must be among the distribution's declared extras. One
    // missing extra answers None, and an empty list skips the check.
    if (pyglue::truthy(extras)) {
        Ref available = available_extras(module, dist);
        Ref requested = pyglue::iterate(extras);
        while (Ref extra = pyglue::next_item(requested)) {
            Ref lowered = pyglue::call_method(extra, "lower");
            if (!pyglue::contains(available, lowered)) return pyglue::none();
        }
    }
    // The installed version is returned only if it is a str; otherwise a TypeError is raised.
    return pyglue::expect_return(std::move(installed), &PyUnicode_Type, "str");
}

using pyglue::Param;
// extras must be a list or None; package_name and version_spec must be str.
constexpr auto check_specifier_params =
    pyglue::params(Param::str("package_name"), Param::str("version_spec"), Param::list("extras").or_none());

}  // namespace

void add_distribution_methods(pyglue::ClassBuilder& cls) {
    cls.method<pyglue::no_params, get_current_distributions>(
        "_get_current_distributions",
        "PackageIndexClient._get_current_distributions(self) -> Dict[str, importlib.metadata.Distribution]\n"
        "\n"
        "Get cached current Python environment distributions.\n"
        "\n"
        "Returns:\n"
        "    Dict mapping normalized package name to Distribution object.");
    cls.method<pyglue::no_params, clear_distributions_cache>("clear_distributions_cache",
                                                             "PackageIndexClient.clear_distributions_cache(self)\n"
                                                             "\n"
                                                             "Clear the distributions cache to force refresh.");
    cls.method<check_specifier_params, check_specifier_in_dist>(
        "check_specifier_in_dist",
        "PackageIndexClient.check_specifier_in_dist(self, str package_name: str, str version_spec: str, "
        "list extras: Optional[List[str]] = None) -> Optional[str]\n"
        "\n"
        "Check if a package specifier is satisfied by the current Python environment.\n"
        "\n"
        "1. Check if package is in current distributions\n"
        "2. If yes, check if its version matches the specification\n"
        "3. If yes and extras are specified, check if the distribution fulfills the extras requirements\n"
        "4. If all checks pass, return the version; otherwise return None\n"
        "\n"
        "Args:\n"
        "    package_name: Package name (any form; compared normalized).\n"
        "    version_spec: Version specifier, e.g. \">=1.0.0,<2.0.0\" or \"==1.5.0\"; empty for any version.\n"
        "    extras: Optional list of extras that must be available.\n"
        "\n"
        "Returns:\n"
        "    The installed version string if satisfied, else None.");
}

}  // namespace cratewatch
