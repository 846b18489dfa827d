// Construction, the shared HTTP session, name and URL normalisation, and the index settings with their defaults.
#include "client.hpp"
#include "matchers.hpp"
#include "originals.hpp"
#include "pyglue/containers.hpp"

namespace cratewatch {

using pyglue::Ref;

namespace {

// --- defaults of the settings ------------------------------------------------------------------

// The index pip uses when nothing else is configured; the default index and API URLs name it.
constexpr const char public_index_host[] = "pypi.org";

// [{"url": "https://<public index>/simple/", "primary": True}], new on every call.
Ref default_index_urls() {
    Ref entry = pyglue::new_dict();
    pyglue::dict_set(entry.get(), "url", pyglue::from_format("https://%s/simple/", public_index_host));
    pyglue::dict_set(entry.get(), "primary", Py_True);
    Ref list = pyglue::new_list();
    pyglue::append(list, entry);
    return list;
}

// [{"index_url": "https://<public index>/simple", "api_pattern": ".../pypi/{package_name}/{version}/json"}]
Ref default_pip_api_list() {
    Ref entry = pyglue::new_dict();
    pyglue::dict_set(entry.get(), "index_url", pyglue::from_format("https://%s/simple", public_index_host));
    pyglue::dict_set(entry.get(), "api_pattern",
                     pyglue::from_format("https://%s/pypi/{package_name}/{version}/json", public_index_host));
    Ref list = pyglue::new_list();
    pyglue::append(list, entry);
    return list;
}

Ref settings_get(const Ref& manager, pyglue::Name key, PyObject* default_value) {
    return pyglue::get(manager, key, default_value);
}

// --- __init__, the session, _normalize_name ----------------------------------------------------

Ref init(PyObject*, PyObject* self, PyObject* settings_manager) {
    // All four attributes are set here, before any other method runs, because _get_session, close,
    // the metadata cache and _get_current_distributions read them with getattr and expect them to
    // exist.
    pyglue::setattr(self, "settings_manager", settings_manager);
    // None means no session yet. _get_session creates one on first await, so building a client
    // needs neither a running event loop nor aiohttp.
    pyglue::setattr(self, "_session", Py_None);
    // Maps (lower-cased package name, version) tuples to fetched API documents for
    // dependencies.cpp. The shown code only ever adds to it, so it lasts as long as the client.
    pyglue::setattr(self, "_metadata_cache", pyglue::new_dict());
    // None marks the installed-distributions map as not built. _get_current_distributions builds
    // it on demand, and clear_distributions_cache puts None back.
    pyglue::setattr(self, "_distributions_cache", Py_None);
    return pyglue::none();
}

// No suspension point between the test of `_session` and its assignment: concurrent queries on
// one loop therefore share a single session.
pyglue::Coro get_session_body(Ref module, Ref self) {
    // The module global is tested for None before use, so a missing optional aiohttp raises a
    // RuntimeError with a clear message instead of an AttributeError.
    Ref aiohttp = pyglue::global(module.get(), "aiohttp");
    if (aiohttp.is_none())
        pyglue::raise_format(PyExc_RuntimeError, "aiohttp not installed, cannot query package indexes");
    Ref session = pyglue::getattr(self, "_session");
    // A closed session is replaced as well as a missing one, so a client stays usable after
    // close() and simply opens a new session on its next query.
    if (session.is_none() || pyglue::truthy(pyglue::getattr(session, "closed")))
        pyglue::setattr(self.get(), "_session", pyglue::call_method(aiohttp, "ClientSession"));
    // Reads the attribute back instead of keeping a local, so the caller always gets the session
    // now stored on the instance.
    co_return pyglue::getattr(self, "_session");
}

// The attribute keeps the closed session: the next _get_session sees it closed and replaces it.
pyglue::Coro close_body(Ref, Ref self) {
    Ref session = pyglue::getattr(self, "_session");
    // The truthiness test covers None (no session was ever made). The closed test makes a second
    // close() a no-op, so only an open session's close coroutine is awaited.
    if (pyglue::truthy(session) && !pyglue::truthy(pyglue::getattr(session, "closed")))
        co_await pyglue::call_method(session, "close");
    co_return pyglue::none();
}

Ref normalize_name(PyObject* module, PyObject*, PyObject* name) {
    // The native matcher runs only while the module's re.sub is the original function, so a
    // replaced re.sub is still honoured. The matcher may also decline (empty optional), and then
    // the Python path below runs.
    if (originals::re_sub_is_real(module))
        if (std::optional<Ref> normalized = matchers::normalized_name(name)) return *normalized;
    Ref lowered = pyglue::call_method(name, "lower");
    Ref re = pyglue::global(module, "re");
    // Lower-casing comes first, then each run of '-', '_' and '.' collapses to one hyphen:
    // "Zope.Interface__X" becomes "zope.interface__x" and then "zope-interface-x".
    Ref normalized = pyglue::call_method(re, "sub", pyglue::interned("[-_.]+"), pyglue::interned("-"), lowered);
    // The type is checked because re.sub may be a replacement returning something other than a
    // str.
    return pyglue::expect_return(std::move(normalized), &PyUnicode_Type, "str");
}

// --- settings ------------------------------------------------------------------------------------

// Each setting from the manager, or its default when there is no (truthy) manager.
Ref get_pip_settings(PyObject*, PyObject* self) {
    Ref manager = pyglue::getattr(self, "settings_manager");
    // Decided once per call: a falsy manager (such as None) makes every key take its default
    // below.
    bool managed = pyglue::truthy(manager);
    Ref settings = pyglue::new_dict();
    // Stores each value under a short key while reading the setting's dotted name, so callers see
    // "index_urls" rather than "package_management.pip.index_urls".
    auto put = [&](const char* key, pyglue::Name setting, const Ref& default_value) {
        pyglue::dict_set(settings.get(), key,
                         managed ? settings_get(manager, setting, default_value.get()) : default_value);
    };
    // The default list is built even when a manager exists, since it is passed to the manager as
    // the fallback value.
    put("index_urls", "package_management.pip.index_urls", default_index_urls());
    put("use_secondary_urls", "package_management.pip.use_secondary_urls", pyglue::boolean(false));
    put("retries", "package_management.pip.retries", pyglue::integer(3));
    return settings;
}

Ref get_pip_api_list(PyObject*, PyObject* self) {
    Ref manager = pyglue::getattr(self, "settings_manager");
    // Without a manager the default list is returned as is. With one, whatever the manager returns
    // must be a list, otherwise a TypeError is raised.
    if (!pyglue::truthy(manager)) return default_pip_api_list();
    Ref api_list = settings_get(manager, "package_management.pip_api", default_pip_api_list().get());
    return pyglue::expect_return(std::move(api_list), &PyList_Type, "list");
}

Ref normalize_url(PyObject*, PyObject*, PyObject* url) {
    if (std::optional<Ref> normalized = matchers::normalized_url(url)) return *normalized;
    return pyglue::expect_return(pyglue::call_method(url, "rstrip", pyglue::interned("/\\")), &PyUnicode_Type, "str");
}

Ref get_api_pattern_for_index(PyObject*, PyObject* self, PyObject* index_url) {
    // Both helpers are called through self, so a subclass that overrides _get_pip_api_list or
    // _normalize_url changes how indexes are matched.
    Ref api_list = pyglue::call_method(self, "_get_pip_api_list");
    Ref normalized_index = pyglue::call_method(self, "_normalize_url", index_url);
    Ref entries = pyglue::iterate(api_list);
    // The first entry whose normalised URL equals the index wins. Later entries for the same index
    // are never looked at.
    while (Ref entry = pyglue::next_item(entries)) {
        // An entry without "index_url" is compared as "", so it can only match an index_url that
        // also normalises to "".
        Ref entry_url = pyglue::get(entry, "index_url", pyglue::interned(""));
        Ref normalized_entry = pyglue::call_method(self, "_normalize_url", entry_url);
        if (pyglue::equal(normalized_entry.get(), normalized_index.get())) {
            Ref pattern = pyglue::get(entry, "api_pattern");
            // A matching entry's api_pattern must be a str. If it is not, a TypeError is raised
            // instead of moving on to later entries.
            return pyglue::expect_return(std::move(pattern), &PyUnicode_Type, "str");
        }
    }
    // No configured entry matched. dependencies_from_index treats this None as "no JSON API" and
    // falls back to unearth.
    return pyglue::none();
}

using pyglue::Param;
// settings_manager accepts any object. The name, url and index_url parameters of the methods below
// must be str.
constexpr auto init_params = pyglue::params(Param::object("settings_manager"));
constexpr auto name_params = pyglue::params(Param::str("name"));
constexpr auto url_params = pyglue::params(Param::str("url"));
constexpr auto index_url_params = pyglue::params(Param::str("index_url"));

}  // namespace

// Registers the methods in the order client.hpp lists them for this group.
void add_init_session_methods(pyglue::ClassBuilder& cls) {
    cls.method<init_params, init>("__init__",
                                  "PackageIndexClient.__init__(self, settings_manager)\n"
                                  "\n"
                                  "Create a client that reads its index settings from settings_manager.");
    cls.coroutine_method<pyglue::no_params, get_session_body>("_get_session",
                                                              "PackageIndexClient._get_session(self)\n"
                                                              "\n"
                                                              "Get or create the shared aiohttp session.");
    cls.coroutine_method<pyglue::no_params, close_body>("close",
                                                        "PackageIndexClient.close(self)\n"
                                                        "\n"
                                                        "Close the shared aiohttp session.");
    cls.method<name_params, normalize_name>("_normalize_name",
                                            "PackageIndexClient._normalize_name(self, str name: str) -> str\n"
                                            "\n"
                                            "Normalize package name (PEP 503).");
}

void add_settings_methods(pyglue::ClassBuilder& cls) {
    cls.method<pyglue::no_params, get_pip_settings>("_get_pip_settings",
                                                    "PackageIndexClient._get_pip_settings(self) -> Dict[str, Any]\n"
                                                    "\n"
                                                    "Get pip settings from settings manager.");
    cls.method<pyglue::no_params, get_pip_api_list>(
        "_get_pip_api_list",
        "PackageIndexClient._get_pip_api_list(self) -> List[Dict[str, str]]\n"
        "\n"
        "Get pip API configurations from settings.");
    cls.method<url_params, normalize_url>("_normalize_url",
                                          "PackageIndexClient._normalize_url(self, str url: str) -> str\n"
                                          "\n"
                                          "Normalize URL for comparison (remove trailing slashes).");
    cls.method<index_url_params, get_api_pattern_for_index>(
        "_get_api_pattern_for_index",
        "PackageIndexClient._get_api_pattern_for_index(self, str index_url: str) -> Optional[str]\n"
        "\n"
        "Get API pattern for a specific index URL.");
}

}  // namespace cratewatch
