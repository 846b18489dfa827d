// The parsing of inbound frames: json.loads, straight to json's own scanner while json is the library's own.
#pragma once
#include "pyglue/ref.hpp"

namespace linkwire {

// json.loads(raw_message) for a str, with `json` looked up in the module namespace now and its
// `loads` on it. While that loads and everything it runs through are the json library's own, with
// default settings (pyglue/json_originals.hpp), the frame goes to the scanner directly (all that
// loads does for a well-formed document); anything the scanner does not take cleanly (an error, a
// byte order mark, trailing data) goes through loads itself, so the result, the exception and its
// text are always loads's own.
pyglue::Ref parse_frame(PyObject* module, PyObject* raw_message);

}  // namespace linkwire
