// Construction, the shared HTTP session, name and URL normalisation, and the index settings.
#include "client.hpp"
#include "defaults.hpp"
#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"
#include "str_methods.hpp"

namespace cratewatch {

using pyglue::Ref;

namespace {

// --- defaults of the settings ------------------------------------------------------------------

// [{"url": "https://<public index>/simple/", "primary": True}], new on every call.
Ref default_index_urls() {
    Ref entry = pyglue::new_dict();
    pyglue::dict_set(entry.get(), "url", pyglue::from_format("https://%s/simple/", public_index_host));
    pyglue::dict_set(entry.get(), "primary", Py_True);
    Ref list = pyglue::new_list();
    pyglue::check_int(PyList_Append(list.get(), entry.get()));
    return list;
}

// [{"index_url": "https://<public index>/simple", "api_pattern": ".../pypi/{package_name}/{version}/json"}]
Ref default_pip_api_list() {
    Ref entry = pyglue::new_dict();
    pyglue::dict_set(entry.get(), "index_url", pyglue::from_format("https://%s/simple", public_index_host));
    pyglue::dict_set(entry.get(), "api_pattern",
                     pyglue::from_format("https://%s/pypi/{package_name}/{version}/json", public_index_host));
    Ref list = pyglue::new_list();
    pyglue::check_int(PyList_Append(list.get(), entry.get()));
    return list;
}

Ref settings_get(const Ref& manager, const char* key, PyObject* default_value) {
    return pyglue::call_method(manager, "get", pyglue::interned(key), default_value);
}

// --- __init__, the session, _normalize_name ----------------------------------------------------

PyObject* init(PyObject*, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [settings_manager] =
            pyglue::bind<1>("PackageIndexClient.__init__", {"settings_manager"}, 1, args + 1, nargs - 1, kwnames);
        PyObject* self = args[0];
        pyglue::setattr(self, "settings_manager", settings_manager);
        pyglue::setattr(self, "_session", Py_None);
        pyglue::setattr(self, "_metadata_cache", pyglue::new_dict());
        pyglue::setattr(self, "_distributions_cache", Py_None);
        return pyglue::none();
    });
}

// No suspension point between the test of `_session` and its assignment: concurrent queries on
// one loop therefore share a single session.
pyglue::Coro get_session_body(Ref module, Ref self) {
    Ref aiohttp = pyglue::global(module.get(), "aiohttp");
    if (aiohttp.is_none())
        pyglue::raise_format(PyExc_RuntimeError, "aiohttp not installed, cannot query package indexes");
    Ref session = pyglue::getattr(self, "_session");
    if (session.is_none() || pyglue::truthy(pyglue::getattr(session, "closed")))
        pyglue::setattr(self.get(), "_session", pyglue::call_method(aiohttp, "ClientSession"));
    co_return pyglue::getattr(self, "_session");
}

// The attribute keeps the closed session: the next _get_session sees it closed and replaces it.
pyglue::Coro close_body(Ref, Ref self) {
    Ref session = pyglue::getattr(self, "_session");
    if (pyglue::truthy(session) && !pyglue::truthy(pyglue::getattr(session, "closed")))
        co_await pyglue::call_method(session, "close");
    co_return pyglue::none();
}

Ref normalize_name(PyObject* module, PyObject*, PyObject* name) {
    Ref lowered = pyglue::call_method(name, "lower");
    Ref re = pyglue::global(module, "re");
    Ref normalized = pyglue::call_method(re, "sub", pyglue::interned("[-_.]+"), pyglue::interned("-"), lowered);
    return pyglue::expect_return(std::move(normalized), &PyUnicode_Type, "str");
}

// --- settings ------------------------------------------------------------------------------------

// Each setting from the manager, or its default when there is no (truthy) manager.
Ref get_pip_settings(PyObject*, PyObject* self) {
    Ref manager = pyglue::getattr(self, "settings_manager");
    bool managed = pyglue::truthy(manager);
    Ref settings = pyglue::new_dict();
    auto put = [&](const char* key, const char* setting, const Ref& default_value) {
        pyglue::dict_set(settings.get(), key,
                         managed ? settings_get(manager, setting, default_value.get()) : default_value);
    };
    put("index_urls", "package_management.pip.index_urls", default_index_urls());
    put("use_secondary_urls", "package_management.pip.use_secondary_urls", pyglue::boolean(false));
    put("retries", "package_management.pip.retries", pyglue::integer(3));
    return settings;
}

Ref get_pip_api_list(PyObject*, PyObject* self) {
    Ref manager = pyglue::getattr(self, "settings_manager");
    if (!pyglue::truthy(manager)) return default_pip_api_list();
    Ref api_list = settings_get(manager, "package_management.pip_api", default_pip_api_list().get());
    return pyglue::expect_return(std::move(api_list), &PyList_Type, "list");
}

Ref normalize_url(PyObject*, PyObject*, PyObject* url) {
    return pyglue::expect_return(pyglue::call_method(url, "rstrip", pyglue::interned("/\\")), &PyUnicode_Type, "str");
}

Ref get_api_pattern_for_index(PyObject*, PyObject* self, PyObject* index_url) {
    Ref api_list = pyglue::call_method(self, "_get_pip_api_list");
    Ref normalized_index = pyglue::call_method(self, "_normalize_url", index_url);
    Ref entries = pyglue::check(PyObject_GetIter(api_list.get()));
    while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
        Ref entry_url = pyglue::call_method(entry, "get", pyglue::interned("index_url"), pyglue::interned(""));
        Ref normalized_entry = pyglue::call_method(self, "_normalize_url", entry_url);
        if (pyglue::equal(normalized_entry.get(), normalized_index.get())) {
            Ref pattern = pyglue::call_method(entry, "get", pyglue::interned("api_pattern"));
            return pyglue::expect_return(std::move(pattern), &PyUnicode_Type, "str");
        }
    }
    if (PyErr_Occurred()) pyglue::raise_current();
    return pyglue::none();
}

constexpr StrParams<0> get_session_params{"PackageIndexClient._get_session", {}, 0};
constexpr StrParams<0> close_params{"PackageIndexClient.close", {}, 0};
constexpr StrParams<1> normalize_name_params{"PackageIndexClient._normalize_name", {"name"}, 1};
constexpr StrParams<0> get_pip_settings_params{"PackageIndexClient._get_pip_settings", {}, 0};
constexpr StrParams<0> get_pip_api_list_params{"PackageIndexClient._get_pip_api_list", {}, 0};
constexpr StrParams<1> normalize_url_params{"PackageIndexClient._normalize_url", {"url"}, 1};
constexpr StrParams<1> get_api_pattern_params{"PackageIndexClient._get_api_pattern_for_index", {"index_url"}, 1};

}  // namespace

IndexSplit split_indexes(PyObject* index_urls) {
    IndexSplit split{pyglue::none(), pyglue::new_list()};
    Ref entries = pyglue::check(PyObject_GetIter(index_urls));
    while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
        bool primary = pyglue::truthy(pyglue::call_method(entry, "get", pyglue::interned("primary"), Py_False));
        Ref url = pyglue::check(PyObject_GetItem(entry.get(), pyglue::interned("url")));
        if (primary) split.primary_url = std::move(url);
        else pyglue::check_int(PyList_Append(split.secondary_urls.get(), url.get()));
    }
    if (PyErr_Occurred()) pyglue::raise_current();
    return split;
}

Ref package_api_url(PyObject* module, PyObject* pattern, PyObject* package_name) {
    Ref url = pyglue::call_method(pattern, "replace", pyglue::interned("{package_name}"), package_name);
    Ref re = pyglue::global(module, "re");
    return pyglue::call_method(re, "sub", pyglue::interned("/\\{version\\}"), pyglue::interned(""), url);
}

Ref version_api_url(PyObject* pattern, PyObject* package_name, PyObject* version) {
    Ref url = pyglue::call_method(pattern, "replace", pyglue::interned("{package_name}"), package_name);
    return pyglue::call_method(url, "replace", pyglue::interned("{version}"), version);
}

void add_init_session_methods(pyglue::ClassBuilder& cls) {
    cls.method("__init__", init,
               "PackageIndexClient.__init__(self, settings_manager)\n"
               "\n"
               "Create a client that reads its index settings from settings_manager.");
    cls.coroutine_method("_get_session", str_coroutine_method<get_session_params, get_session_body>,
                         "PackageIndexClient._get_session(self)\n"
                         "\n"
                         "Get or create the shared aiohttp session.");
    cls.coroutine_method("close", str_coroutine_method<close_params, close_body>,
                         "PackageIndexClient.close(self)\n"
                         "\n"
                         "Close the shared aiohttp session.");
    cls.method("_normalize_name", str_method<normalize_name_params, normalize_name>,
               "PackageIndexClient._normalize_name(self, str name: str) -> str\n"
               "\n"
               "Normalize package name (PEP 503).");
}

void add_settings_methods(pyglue::ClassBuilder& cls) {
    cls.method("_get_pip_settings", str_method<get_pip_settings_params, get_pip_settings>,
               "PackageIndexClient._get_pip_settings(self) -> Dict[str, Any]\n"
               "\n"
               "Get pip settings from settings manager.");
    cls.method("_get_pip_api_list", str_method<get_pip_api_list_params, get_pip_api_list>,
               "PackageIndexClient._get_pip_api_list(self) -> List[Dict[str, str]]\n"
               "\n"
               "Get pip API configurations from settings.");
    cls.method("_normalize_url", str_method<normalize_url_params, normalize_url>,
               "PackageIndexClient._normalize_url(self, str url: str) -> str\n"
               "\n"
               "Normalize URL for comparison (remove trailing slashes).");
    cls.method("_get_api_pattern_for_index", str_method<get_api_pattern_params, get_api_pattern_for_index>,
               "PackageIndexClient._get_api_pattern_for_index(self, str index_url: str) -> Optional[str]\n"
               "\n"
               "Get API pattern for a specific index URL.");
}

}  // namespace cratewatch
