// The unearth side of a query: its availability, the finder's construction and release, and core metadata.
#include "unearth_query.hpp"

namespace cratewatch {

using pyglue::Ref;

bool unearth_usable_for(PyObject* module, const Ref& index_url) {
    if (pyglue::truthy(pyglue::global(module, "UNEARTH_AVAILABLE"))) return true;
    pyglue::log(module, "debug", pyglue::fstring("No API pattern and unearth not available for {}", index_url));
    return false;
}

namespace {

Ref import(const char* name) { return pyglue::check(PyImport_ImportModule(name)); }

// The body of url, fetched with the finder's own session. An error status raises (httpx's
// raise_for_status), so an error page is never mistaken for metadata.
Ref download(const Ref& session, const Ref& link) {
    Ref url = pyglue::getattr(link, "url_without_fragment");
    Ref response = pyglue::call_method(session, "get", url);
    pyglue::call_method(response, "raise_for_status");
    return pyglue::getattr(response, "content");
}

// The headers of a core metadata file, as the standard library's email parser reads them.
Ref parse_core_metadata(const Ref& content) {
    Ref parser = pyglue::call_method(import("email.parser"), "BytesHeaderParser");
    return pyglue::call_method(parser, "parsebytes", content);
}

// The bytes of the wheel's top-level "<name>.dist-info/METADATA", or None when it has none.
Ref wheel_core_metadata(const Ref& wheel_bytes) {
    Ref buffer = pyglue::call_method(import("io"), "BytesIO", wheel_bytes);
    Ref archive = pyglue::call_method(import("zipfile"), "ZipFile", buffer);
    Ref found = pyglue::none();
    Ref names = pyglue::call_method(archive, "namelist");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        std::string name = pyglue::utf8(PyList_GET_ITEM(names.get(), i));
        size_t slash = name.find('/');
        if (slash == std::string::npos || name.compare(slash, std::string::npos, "/METADATA") != 0) continue;
        if (slash < 10 || name.compare(slash - 10, 10, ".dist-info") != 0) continue;
        found = pyglue::call_method(archive, "read", PyList_GET_ITEM(names.get(), i));
        break;
    }
    pyglue::call_method(archive, "close");
    return found;
}

// finder.get_metadata(link) where the finder has one. unearth releases without it get the same
// answer read here: the PEP 658/714 metadata file the index announces, else the METADATA inside a
// wheel; any other kind of file has no metadata to offer (None).
Ref core_metadata(const Ref& finder, const Ref& link) {
    if (pyglue::hasattr(finder.get(), "get_metadata")) return pyglue::call_method(finder, "get_metadata", link);
    Ref session = pyglue::getattr(finder, "session");
    Ref metadata_link = pyglue::getattr(link, "dist_info_link");
    if (pyglue::truthy(metadata_link)) return parse_core_metadata(download(session, metadata_link));
    if (pyglue::truthy(pyglue::getattr(link, "is_wheel"))) {
        Ref metadata = wheel_core_metadata(download(session, link));
        return metadata.is_none() ? metadata : parse_core_metadata(metadata);
    }
    return pyglue::none();
}

}  // namespace

Ref new_unearth_finder(PyObject* module, PyObject* index_url) {
    Ref index_urls = pyglue::check(PyList_New(1));
    PyList_SET_ITEM(index_urls.get(), 0, Py_NewRef(index_url));
    return pyglue::call(pyglue::global(module, "PackageFinder"), pyglue::kw("index_urls", index_urls));
}

void release_unearth_finder(const Ref& finder) noexcept {
    // The exception of a failed query may be in flight: keep the interpreter's state as it is.
    PyObject* pending = PyErr_GetRaisedException();
    try {
        // The client is read where the finder keeps it: its `session` property would make one.
        PyObject* client = nullptr;
        pyglue::check_int(PyObject_GetOptionalAttr(finder.get(), pyglue::interned("_session"), &client));
        Ref owned = Ref::steal(client);
        if (owned && !owned.is_none()) {
            Ref close = pyglue::getattr(owned, "close");
            pyglue::call_method(import("atexit"), "unregister", close);
            pyglue::call(close);
        }
    } catch (...) {
        pyglue::set_current_error();
        PyErr_WriteUnraisable(finder.get());
    }
    PyErr_SetRaisedException(pending);
}

std::optional<Ref> requirements_via_unearth(PyObject* module, PyObject* package_name, PyObject* version,
                                            PyObject* index_url) {
    return with_unearth_finder(module, index_url, [&](const Ref& finder) -> std::optional<Ref> {
        Ref match = pyglue::call_method(finder, "find_best_match", pyglue::fstring("{}=={}", package_name, version));
        if (!pyglue::truthy(match) || !pyglue::truthy(pyglue::getattr(match, "best"))) return std::nullopt;
        Ref link = pyglue::getattr(pyglue::getattr(match, "best"), "link");
        if (!pyglue::truthy(link)) return std::nullopt;
        Ref metadata = core_metadata(finder, link);
        if (!pyglue::truthy(metadata)) return std::nullopt;
        Ref requirements = pyglue::call_method(metadata, "get_all", pyglue::str("Requires-Dist"));
        if (!pyglue::truthy(requirements)) return pyglue::new_list();
        return requirements;
    });
}

}  // namespace cratewatch
