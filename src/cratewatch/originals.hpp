// The library objects the native fast paths stand in for, as this module found them when it was imported.
#pragma once
#include "pyglue/call.hpp"

namespace cratewatch::originals {

// Each is null when the library was missing at import or did not look like the one the fast path
// was written against; the fast path then never runs.
struct Originals {
    PyObject* re_module = nullptr;              // the standard `re`
    PyObject* re_match = nullptr;               // re.match
    PyObject* re_sub = nullptr;                 // re.sub
    PyObject* version_class = nullptr;          // packaging.version.Version
    PyObject* invalid_version = nullptr;        // packaging.version.InvalidVersion
    PyObject* client_response = nullptr;        // aiohttp.ClientResponse
    PyObject* response_json = nullptr;          // the function ClientResponse.json
    PyObject* response_read = nullptr;          // the function ClientResponse.read
    PyObject* response_get_encoding = nullptr;  // the function ClientResponse.get_encoding
    // What ClientResponse.get_encoding reads through aiohttp.client_reqrep's globals.
    PyObject* client_reqrep = nullptr;   // the module aiohttp.client_reqrep
    PyObject* helpers = nullptr;         // its `helpers`: aiohttp.helpers
    PyObject* parse_mimetype = nullptr;  // aiohttp.helpers.parse_mimetype
    PyObject* hdrs = nullptr;            // its `hdrs`: aiohttp.hdrs
    PyObject* content_type = nullptr;    // aiohttp.hdrs.CONTENT_TYPE
};

// Takes them from the module's freshly bound globals (the end of the module body). Process-wide:
// the module refuses subinterpreters; a re-import takes them again.
void capture(PyObject* module);
const Originals& get();

// Whether the module global `name` is bound to `original` right now (false for a null original).
bool global_is(PyObject* module, pyglue::Name name, PyObject* original);

// Whether ClientResponse.get_encoding would find the content type and parse it with aiohttp's own
// objects right now; the header's name is content_type.
bool encoding_lookup_is_real();

// Whether packaging.version still raises its own InvalidVersion (Version looks it up when it raises).
bool invalid_version_is_real();

// Whether `re` is the real module with its own `match` (or `sub`) at this moment.
bool re_match_is_real(PyObject* module);
bool re_sub_is_real(PyObject* module);

}  // namespace cratewatch::originals
