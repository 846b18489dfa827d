// The parsing of inbound frames: json.loads, straight to json's own scanner while json is untouched.
#pragma once
#include "pyglue/ref.hpp"

namespace linkwire {

// Remembers, as they are now, the parts of the module global `json` that json.loads(text) runs
// through (parse_frame does so on its first frame); a json that does not look like the library's
// own is not remembered, and the frame then goes through json.loads.
void remember_json(PyObject* module);

// json.loads(raw_message) for a str, with `json` looked up in the module namespace now. While json,
// its loads, its default decoder and that decoder's scanner are the ones remembered, the frame goes
// to the scanner directly (all that loads does for a well-formed document); anything the scanner does
// not take cleanly (an error, a byte order mark, trailing data) goes through json.loads itself, so the
// result, the exception and its text are always loads's own.
pyglue::Ref parse_frame(PyObject* module, PyObject* raw_message);

}  // namespace linkwire
