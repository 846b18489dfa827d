// The library objects the native fast paths stand in for, captured as originals when this module is imported.
#pragma once
#include "pyglue/call.hpp"
#include "pyglue/originals.hpp"

namespace cratewatch::originals {

// Each holds nothing when the library was missing at import or its object there was not the
// library's own definition (pyglue/originals.hpp); the fast path then never runs.
struct Originals {
    pyglue::Original re_module;              // the standard `re`
    pyglue::Original re_match;               // re.match
    pyglue::Original re_sub;                 // re.sub
    pyglue::Original version_class;          // packaging.version.Version
    pyglue::Original invalid_version;        // packaging.version.InvalidVersion
    pyglue::Original client_response;        // aiohttp.ClientResponse
    pyglue::Original response_json;          // the function ClientResponse.json
    pyglue::Original response_read;          // the function ClientResponse.read
    pyglue::Original response_get_encoding;  // the function ClientResponse.get_encoding
    // What ClientResponse.get_encoding reads through aiohttp.client_reqrep's globals.
    pyglue::Original client_reqrep;   // the module aiohttp.client_reqrep
    pyglue::Original helpers;         // its `helpers`: aiohttp.helpers
    pyglue::Original parse_mimetype;  // aiohttp.helpers.parse_mimetype
    pyglue::Original hdrs;            // its `hdrs`: aiohttp.hdrs
    pyglue::Kept content_type;        // aiohttp.hdrs.CONTENT_TYPE, a str
};

// Takes them from the module's freshly bound globals (the end of the module body), and json's parts
// (pyglue/json_originals.hpp) from the json loaded by then.
void capture(PyObject* module);
const Originals& get();

// Whether ClientResponse.get_encoding would find the content type and parse it with aiohttp's own
// objects right now; the header's name is content_type.
bool encoding_lookup_is_real();

// Whether packaging.version still raises its own InvalidVersion (Version looks it up when it raises).
bool invalid_version_is_real();

// Whether `re` is the real module with its own `match` (or `sub`) at this moment.
bool re_match_is_real(PyObject* module);
bool re_sub_is_real(PyObject* module);

}  // namespace cratewatch::originals
