// json.loads(text) as the json library runs it with its default settings, and whether it still runs so.
#pragma once
#include "ref.hpp"

namespace pyglue::json_originals {

// Captures, as originals (originals.hpp), the parts of the json library that json.loads(text) runs
// through: loads, JSONDecoder with its decode and raw_decode, and the class of json's C scanner.
// `json` is the json module as the caller found it (borrowed, may be null). Called as a module is imported.
void capture(PyObject* json);

// The scanner that `loads(text)` would run, borrowed, when `loads` is json's own loads and everything
// it runs through is the library's own with its default settings: no keyword default of loads set,
// json._default_decoder a JSONDecoder with decode and raw_decode the library's (none set on the
// instance), and its scan_once json's C scanner made with no hooks and the default parsers. Then
// loads(text) is `scan_once(text, start)` after the whitespace, with the checks decode() makes
// around it, and a document comes out as plain dicts, lists, strs, ints and floats. Null otherwise.
PyObject* plain_scanner(PyObject* loads);

}  // namespace pyglue::json_originals
