// The cratewatch module: its namespace, the two stand-in metadata classes and PackageIndexClient.
#include "pyglue/module.hpp"
#include "client.hpp"
#include "originals.hpp"
#include "pyglue/imports.hpp"
#include "pyglue/signatures.hpp"

namespace cratewatch {

using pyglue::Ref;

namespace {

// Given to the module definition below as the module's docstring; the leading newline is part of
// the text that __doc__ returns.
constexpr const char module_doc[] =
    "\n"
    "Package Index Client - Centralized package index querying.\n"
    "\n"
    "This module provides:\n"
    "- PackageIndexClient class for querying package information from configured repositories\n"
    "- Multi-index search: query primary first, then secondaries one by one\n"
    "- API-first approach: prefer API calls over pip commands\n"
    "- Shared aiohttp session for performance\n";

constexpr const char client_doc[] =
    "\n"
    "    Centralized client for querying package indexes.\n"
    "\n"
    "    Multi-index search strategy:\n"
    "    1. Query primary index first\n"
    "    2. If empty AND use_secondary_urls is True, query secondaries one by one\n"
    "    3. Stop at first index with results (don't cumulate)\n"
    "\n"
    "    API-first approach:\n"
    "    - Use pip_api patterns when available\n"
    "    - Fall back to pip commands when API not available\n"
    "    ";

// This is the filter every optional import below applies: an error it does not match is rethrown
// and fails the whole module import.
bool is_import_error(const pyglue::BaseError& e) { return e.matches(PyExc_ImportError); }

void bind(PyObject* module, const char* name, const Ref& value) {
    // PyModule_AddObjectRef adds its own reference, so `value` stays owned by the caller's Ref; a
    // -1 result goes through check_int.
    pyglue::check_int(PyModule_AddObjectRef(module, name, value.get()));
}

// --- _dummy_metadata and _dummy_dist ----------------------------------------------------------

PyObject* dummy_get_all(const pyglue::MethodInfo&, PyObject* const*, size_t, PyObject*) noexcept {
    // Returns a new empty list on each call, so callers that fill the result never share it; on
    // allocation failure the NULL carries the raised error.
    return PyList_New(0);
}

// class _dummy_metadata(dict): get_all(self, *args, **kwargs) -> []
// get_all is made the way the client's methods are (through a class holding only it), so that it
// binds, names itself and shows its signature like a method written in Python.
Ref make_dummy_metadata(PyObject* module) {
    // Only the holder's get_all is kept; the holder class itself is not bound to any module name
    // here.
    pyglue::ClassBuilder holder(module, "_dummy_metadata", nullptr);
    holder.method("get_all", dummy_get_all, nullptr);
    Ref get_all = pyglue::getattr(holder.build(), "get_all");

    Ref ns = pyglue::new_dict();
    pyglue::dict_set(ns.get(), "__module__", pyglue::getattr(module, "__name__"));
    pyglue::dict_set(ns.get(), "__qualname__", pyglue::str("_dummy_metadata"));
    pyglue::dict_set(ns.get(), "get_all", get_all);
    // Calling type with (dict,) as bases makes _dummy_metadata a real dict subclass, so its
    // instances take the item assignment that dummy_dist_init uses for "Name" and "Version".
    Ref bases = pyglue::check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyDict_Type)));
    Ref cls = pyglue::call(reinterpret_cast<PyObject*>(&PyType_Type), pyglue::str("_dummy_metadata"), bases, ns);
    // The signature text is resolved against the module's globals; it makes inspect.signature of
    // get_all report (self, *args, **kwargs).
    pyglue::set_signatures(cls.get(), "def get_all(self, *args, **kwargs): ...\n", PyModule_GetDict(module));
    return cls;
}

Ref dummy_dist_init(PyObject* module, PyObject* self, PyObject* name, PyObject* version) {
    // _dummy_metadata is looked up in the module's globals on every construction, so whatever
    // class is bound there at call time is the one instantiated.
    pyglue::setattr(self, "metadata", pyglue::call(pyglue::global(module, "_dummy_metadata")));
    // self.metadata is read back for each store, as `self.metadata["Name"] = name` does in Python,
    // rather than reusing the object just created.
    pyglue::check_int(PyObject_SetItem(pyglue::getattr(self, "metadata").get(), pyglue::interned("Name"), name));
    pyglue::check_int(PyObject_SetItem(pyglue::getattr(self, "metadata").get(), pyglue::interned("Version"), version));
    // __init__ must answer None; any other value makes instance creation raise TypeError.
    return pyglue::none();
}

constexpr auto dummy_dist_init_params = pyglue::params(pyglue::Param::object("name"), pyglue::Param::object("version"));

// class _dummy_dist: metadata: Dict[str, str]; def __init__(self, name, version)
Ref make_dummy_dist(PyObject* module) {
    pyglue::ClassBuilder cls(module, "_dummy_dist", nullptr);
    Ref str_pair = pyglue::check(PyTuple_Pack(2, &PyUnicode_Type, &PyUnicode_Type));
    Ref annotations = pyglue::new_dict();
    pyglue::dict_set(annotations.get(), "metadata",
                     pyglue::check(PyObject_GetItem(pyglue::global(module, "Dict").get(), str_pair.get())));
    cls.attribute("__annotations__", annotations.get());
    cls.method<dummy_dist_init_params, dummy_dist_init>("__init__", nullptr);
    Ref dummy_dist = cls.build();
    pyglue::set_signatures(dummy_dist.get(), "def __init__(self, name, version): ...\n", PyModule_GetDict(module));
    return dummy_dist;
}

Ref make_client_class(PyObject* module) {
    pyglue::ClassBuilder cls(module, "PackageIndexClient", client_doc);
    // Each add_* call registers one group of methods on the builder; build() creates the class
    // only after all of them are added.
    add_init_session_methods(cls);
    add_distribution_methods(cls);
    add_settings_methods(cls);
    add_lookup_methods(cls);
    add_version_methods(cls);
    add_extras_methods(cls);
    add_dependency_methods(cls);
    Ref client_class = cls.build();
    // Each method's docstring opens with its signature line; inspect.signature() shows the same.
    pyglue::set_signatures_from_docstrings(client_class.get(), PyModule_GetDict(module));
    return client_class;
}

// The module body. Only ImportError makes an optional package absent; any other failure while
// importing one fails the import of this module, as it would for the Python module body.
void fill_namespace(PyObject* module) {
    bind(module, "asyncio", pyglue::import_module(module, "asyncio"));
    bind(module, "re", pyglue::import_module(module, "re"));
    bind(module, "sys", pyglue::import_module(module, "sys"));
    bind(module, "importlib", pyglue::import_module(module, "importlib.metadata"));

    const auto typing_names = {"List", "Optional", "Set", "Dict", "Any", "Tuple"};
    Ref typing = pyglue::import_source(module, "typing", typing_names);
    for (const char* name : typing_names) bind(module, name, pyglue::import_name(typing, name));

    try {
        bind(module, "aiohttp", pyglue::import_module(module, "aiohttp"));
    } catch (pyglue::BaseError& e) {
        if (!is_import_error(e)) throw;
        // Binds None rather than leaving the name unset, so the global always exists after import.
        bind(module, "aiohttp", pyglue::none());
    }

    try {
        bind(module, "PackageFinder", pyglue::from_import(module, "unearth", "PackageFinder"));
        bind(module, "UNEARTH_AVAILABLE", pyglue::boolean(true));
    } catch (pyglue::BaseError& e) {
        if (!is_import_error(e)) throw;
        bind(module, "PackageFinder", pyglue::none());
        bind(module, "UNEARTH_AVAILABLE", pyglue::boolean(false));
    }

    try {
        bind(module, "SpecifierSet", pyglue::from_import(module, "packaging.specifiers", "SpecifierSet"));
        bind(module, "Version", pyglue::from_import(module, "packaging.version", "Version"));
        bind(module, "PACKAGING_AVAILABLE", pyglue::boolean(true));
    } catch (pyglue::BaseError& e) {
        // If either packaging import raises ImportError, both names are reset: when SpecifierSet
        // imported but Version failed, SpecifierSet is rebound to None, so the two are never half
        // present.
        if (!is_import_error(e)) throw;
        bind(module, "SpecifierSet", pyglue::none());
        bind(module, "Version", pyglue::none());
        bind(module, "PACKAGING_AVAILABLE", pyglue::boolean(false));
    }

    // The logger import is not optional: an ImportError here fails the module import like any
    // other error.
    bind(module, "get_logger", pyglue::from_import(module, "zentrivo_master.logging_config", "get_logger"));
    bind(module, "logger", pyglue::call(pyglue::global(module, "get_logger"), pyglue::getattr(module, "__name__")));

    // The two helper classes are bound before PackageIndexClient; dummy_dist_init finds
    // _dummy_metadata by this global name at call time.
    bind(module, "_dummy_metadata", make_dummy_metadata(module));
    bind(module, "_dummy_dist", make_dummy_dist(module));
    bind(module, "PackageIndexClient", make_client_class(module));
    // This runs last because it reads re, Version and aiohttp from the globals bound above.
    originals::capture(module);
}

}  // namespace

PyModuleDef definition = pyglue::Module<fill_namespace>::definition("cratewatch", module_doc);

}  // namespace cratewatch

// This is multi-phase initialisation: PyModuleDef_Init returns the definition itself, and the
// interpreter then creates the module and runs fill_namespace as its body.
PyMODINIT_FUNC PyInit_cratewatch() { return PyModuleDef_Init(&cratewatch::definition); }
