// The library objects the native fast paths stand in for, captured as originals when this module is imported.
#include "originals.hpp"

#include "pyglue/imports.hpp"
#include "pyglue/json_originals.hpp"

namespace cratewatch::originals {

using pyglue::Ref;

namespace {

// This is the one process-wide set, filled by capture at module import and handed out read-only by
// get().
Originals found;

PyObject* module_entry(PyObject* module, pyglue::Name name) {
    // Returns nullptr for a null or non-module object; otherwise it does a direct lookup in the
    // module's __dict__, so a module-level __getattr__ is never consulted.
    return module && PyModule_Check(module) ? pyglue::dict_entry(PyModule_GetDict(module), name) : nullptr;
}

// owner.<attr>, or an empty Ref, without raising.
Ref attribute(PyObject* owner, pyglue::Name attr) { return owner ? pyglue::try_getattr(owner, attr) : Ref(); }

// The objects get_encoding reaches through the globals of aiohttp.client_reqrep.
void capture_encoding_lookup() {
    // Without a captured get_encoding, reqrep is empty and every later module_entry returns
    // nullptr, so nothing in this chain is captured.
    Ref reqrep = found.response_get_encoding ? pyglue::loaded_module("aiohttp.client_reqrep") : Ref();
    found.client_reqrep.capture(reqrep.get(), "aiohttp.client_reqrep", "");
    found.helpers.capture(module_entry(found.client_reqrep.get(), "helpers"), "aiohttp.helpers", "");
    found.hdrs.capture(module_entry(found.client_reqrep.get(), "hdrs"), "aiohttp.hdrs", "");
    found.parse_mimetype.capture(module_entry(found.helpers.get(), "parse_mimetype"), "aiohttp.helpers",
                                 "parse_mimetype");
    // CONTENT_TYPE is kept as a value, not checked as a definition; encoding_lookup_is_real
    // compares it by identity.
    found.content_type.keep(module_entry(found.hdrs.get(), "CONTENT_TYPE"));
}

}  // namespace

void capture(PyObject* module) {
    // re and its functions come from this module's own `re` global, not from a fresh import.
    found.re_module.capture(module_entry(module, "re"), "re", "");
    found.re_match.capture(module_entry(found.re_module.get(), "match"), "re", "match");
    found.re_sub.capture(module_entry(found.re_module.get(), "sub"), "re", "sub");

    found.version_class.capture(module_entry(module, "Version"), "packaging.version", "Version");
    // InvalidVersion is looked for only when Version was captured.
    Ref version_module = found.version_class ? pyglue::loaded_module("packaging.version") : Ref();
    found.invalid_version.capture(module_entry(version_module.get(), "InvalidVersion"), "packaging.version",
                                  "InvalidVersion");

    // When aiohttp was bound to None, ClientResponse and its three methods all capture nothing,
    // without raising.
    Ref response = attribute(module_entry(module, "aiohttp"), "ClientResponse");
    found.client_response.capture(response.get(), "aiohttp.client_reqrep", "ClientResponse");
    PyObject* cls = found.client_response.get();
    found.response_json.capture(attribute(cls, "json").get(), "aiohttp.client_reqrep", "ClientResponse.json");
    found.response_read.capture(attribute(cls, "read").get(), "aiohttp.client_reqrep", "ClientResponse.read");
    found.response_get_encoding.capture(attribute(cls, "get_encoding").get(), "aiohttp.client_reqrep",
                                        "ClientResponse.get_encoding");
    // This must follow the get_encoding capture, which capture_encoding_lookup tests first.
    capture_encoding_lookup();
    pyglue::json_originals::capture(pyglue::loaded_module("json").get());
}

const Originals& get() { return found; }

bool invalid_version_is_real() {
    Ref package = pyglue::loaded_module("packaging.version");
    // Reads packaging.version anew on each call: the result is false once that module is no longer
    // loaded or its InvalidVersion has been replaced.
    return package && found.invalid_version.is(module_entry(package.get(), "InvalidVersion"));
}

namespace {
// These run on every call of the small matchers: the names are looked up once.
bool re_function_is(PyObject* module, PyObject* name, const pyglue::Original& original) {
    static PyObject* const re_name = pyglue::interned("re");
    // Both links are checked each time: the caller's `re` global must still be the captured
    // module, and that module's attribute must still be the captured function; rebinding either
    // one makes this false.
    return original && found.re_module.is(pyglue::dict_entry(PyModule_GetDict(module), re_name)) &&
           original.is(pyglue::dict_entry(PyModule_GetDict(found.re_module.get()), name));
}
}  // namespace

bool encoding_lookup_is_real() {
    // content_type is held only when client_reqrep and hdrs were captured, so testing it first
    // guards the lookups after it.
    return found.content_type && found.helpers.is(module_entry(found.client_reqrep.get(), "helpers")) &&
           found.parse_mimetype.is(module_entry(found.helpers.get(), "parse_mimetype")) &&
           found.hdrs.is(module_entry(found.client_reqrep.get(), "hdrs")) &&
           module_entry(found.hdrs.get(), "CONTENT_TYPE") == found.content_type.get();
}

bool re_match_is_real(PyObject* module) {
    static PyObject* const match = pyglue::interned("match");
    return re_function_is(module, match, found.re_match);
}
bool re_sub_is_real(PyObject* module) {
    static PyObject* const sub = pyglue::interned("sub");
    return re_function_is(module, sub, found.re_sub);
}

}  // namespace cratewatch::originals
