// The library objects the native fast paths stand in for, as this module found them when it was imported.
#include "originals.hpp"
#include "pyglue/call.hpp"
#include "pyglue/imports.hpp"

#include <string_view>

namespace cratewatch::originals {

using pyglue::Ref;

namespace {

Originals found;

// obj.<attr> == text, without raising.
bool attribute_equals(PyObject* obj, pyglue::Name attr, std::string_view text) {
    Ref value = pyglue::try_getattr(obj, attr);
    if (!value) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(value.get()) ? PyUnicode_AsUTF8AndSize(value.get(), &size) : nullptr;
    if (!utf8) PyErr_Clear();
    return utf8 && std::string_view(utf8, static_cast<size_t>(size)) == text;
}

// owner.<attr> when it is defined in `module_name` under `qualname` (a stand-in is not taken), else null.
PyObject* genuine(PyObject* owner, pyglue::Name attr, std::string_view module_name, std::string_view qualname) {
    if (!owner || owner == Py_None) return nullptr;
    Ref value = pyglue::try_getattr(owner, attr);
    if (!value || !attribute_equals(value.get(), "__module__", module_name) ||
        !attribute_equals(value.get(), "__qualname__", qualname))
        return nullptr;
    return value.release();
}

PyObject* module_global(PyObject* module, pyglue::Name name) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(PyModule_GetDict(module), name.str(), &value) < 0) PyErr_Clear();
    return value;
}

void replace(PyObject*& slot, PyObject* value) { Py_XSETREF(slot, value); }

// The objects get_encoding reaches through the globals of `client_reqrep` (all null when one is missing).
void capture_encoding_lookup(const Ref& client_reqrep) {
    Ref helpers = client_reqrep ? Ref::steal(module_global(client_reqrep.get(), "helpers")) : Ref();
    Ref hdrs = client_reqrep ? Ref::steal(module_global(client_reqrep.get(), "hdrs")) : Ref();
    bool modules = helpers && PyModule_Check(helpers.get()) &&
                   attribute_equals(helpers.get(), "__name__", "aiohttp.helpers") && hdrs &&
                   PyModule_Check(hdrs.get()) && attribute_equals(hdrs.get(), "__name__", "aiohttp.hdrs");
    PyObject* parse = modules ? genuine(helpers.get(), "parse_mimetype", "aiohttp.helpers", "parse_mimetype") : nullptr;
    PyObject* content_type = parse ? module_global(hdrs.get(), "CONTENT_TYPE") : nullptr;
    bool complete = content_type != nullptr;
    replace(found.parse_mimetype, complete ? parse : (Py_XDECREF(parse), nullptr));
    replace(found.content_type, content_type);
    replace(found.client_reqrep, complete ? client_reqrep.new_ref() : nullptr);
    replace(found.helpers, complete ? helpers.new_ref() : nullptr);
    replace(found.hdrs, complete ? hdrs.new_ref() : nullptr);
}

}  // namespace

void capture(PyObject* module) {
    Ref re = Ref::steal(module_global(module, "re"));
    bool real_re = re && PyModule_Check(re.get()) && attribute_equals(re.get(), "__name__", "re");
    replace(found.re_module, real_re ? re.new_ref() : nullptr);
    replace(found.re_match, real_re ? genuine(re.get(), "match", "re", "match") : nullptr);
    replace(found.re_sub, real_re ? genuine(re.get(), "sub", "re", "sub") : nullptr);

    Ref version = Ref::steal(module_global(module, "Version"));
    bool real_version = version && PyType_Check(version.get()) &&
                        attribute_equals(version.get(), "__module__", "packaging.version") &&
                        attribute_equals(version.get(), "__qualname__", "Version");
    PyObject* invalid = nullptr;
    if (real_version) {
        Ref package = pyglue::loaded_module("packaging.version");
        invalid = genuine(package.get(), "InvalidVersion", "packaging.version", "InvalidVersion");
    }
    replace(found.version_class, real_version && invalid ? version.new_ref() : nullptr);
    replace(found.invalid_version, real_version ? invalid : (Py_XDECREF(invalid), nullptr));

    Ref aiohttp = Ref::steal(module_global(module, "aiohttp"));
    PyObject* response = genuine(aiohttp.get(), "ClientResponse", "aiohttp.client_reqrep", "ClientResponse");
    replace(found.client_response, response);
    replace(found.response_json, genuine(response, "json", "aiohttp.client_reqrep", "ClientResponse.json"));
    replace(found.response_read, genuine(response, "read", "aiohttp.client_reqrep", "ClientResponse.read"));
    replace(found.response_get_encoding,
            genuine(response, "get_encoding", "aiohttp.client_reqrep", "ClientResponse.get_encoding"));
    capture_encoding_lookup(found.response_get_encoding ? pyglue::loaded_module("aiohttp.client_reqrep") : Ref());
}

const Originals& get() { return found; }

bool invalid_version_is_real() {
    if (!found.invalid_version) return false;
    Ref package = pyglue::loaded_module("packaging.version");
    if (!package) return false;
    return pyglue::try_getattr(package.get(), "InvalidVersion").get() == found.invalid_version;
}

namespace {
// dict[name] is original, for an interned name, without raising.
bool entry_is(PyObject* dict, PyObject* name, PyObject* original) {
    PyObject* value = PyDict_GetItemWithError(dict, name);  // borrowed, compared only
    if (!value) PyErr_Clear();
    return value == original;
}

// These run on every call of the small matchers: the names are looked up once.
bool re_function_is(PyObject* module, PyObject* name, PyObject* original) {
    static PyObject* const re_name = pyglue::interned("re");
    return original && entry_is(PyModule_GetDict(module), re_name, found.re_module) &&
           entry_is(PyModule_GetDict(found.re_module), name, original);
}
}  // namespace

bool global_is(PyObject* module, pyglue::Name name, PyObject* original) {
    return original && entry_is(PyModule_GetDict(module), pyglue::interned(name), original);
}

bool encoding_lookup_is_real() {
    static PyObject* const helpers = pyglue::interned("helpers");
    static PyObject* const hdrs = pyglue::interned("hdrs");
    static PyObject* const parse_mimetype = pyglue::interned("parse_mimetype");
    static PyObject* const content_type = pyglue::interned("CONTENT_TYPE");
    return found.client_reqrep && entry_is(PyModule_GetDict(found.client_reqrep), helpers, found.helpers) &&
           entry_is(PyModule_GetDict(found.helpers), parse_mimetype, found.parse_mimetype) &&
           entry_is(PyModule_GetDict(found.client_reqrep), hdrs, found.hdrs) &&
           entry_is(PyModule_GetDict(found.hdrs), content_type, found.content_type);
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
