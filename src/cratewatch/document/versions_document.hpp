// The versions document of a package's JSON API: the body decoded for the keys of "releases" only.
#pragma once
#include "pyglue/ref.hpp"

namespace cratewatch::document {

// `response.json()` for a version query, as an awaitable. For a real aiohttp ClientResponse of the
// module's `aiohttp` whose `json` is aiohttp's own, and whose default decoder is json's own loads
// with everything it runs through the library's own (pyglue/json_originals.hpp), it is
// `response.json(loads=...)` with a native decoder: aiohttp still checks the content type and
// decodes the body; the decoder validates the whole text as json.loads would and returns
// {"releases": {version: None, ...}} (the keys in document order), or {} when the document has no
// "releases". A text it cannot vouch for (invalid JSON, NaN or Infinity, integers beyond 64 bits, a
// leading BOM, lone surrogates, duplicate keys where they matter, "releases" not an object, a
// document that is not an object) goes to aiohttp's own decoder, which gives the exact document or
// exception. When `read` is aiohttp's own too, the body is read first and a large one is scanned on
// the scan thread while aiohttp decodes it; the decoder takes that scan's answer only for the very
// bytes it scanned. Anything else: `response.json()`.
pyglue::Ref read_versions_document(PyObject* module, const pyglue::Ref& response);

}  // namespace cratewatch::document
