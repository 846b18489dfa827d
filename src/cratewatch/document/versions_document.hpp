// The versions part of a package's JSON API document, read with simdjson: the keys of "releases" only.
#pragma once
#include "pep440.hpp"
#include "pyglue/ref.hpp"

#include <memory>
#include <optional>

namespace cratewatch::json_releases {

// `response.json()` for a version query, as an awaitable. For a real aiohttp ClientResponse of the
// module's `aiohttp` whose `json` is aiohttp's own, it is `response.json(loads=...)` with a native
// decoder: aiohttp still checks the content type and decodes the body; the decoder validates the
// whole text as json.loads would and returns {"releases": {version: None, ...}} (the keys in
// document order), or {} when the document has no "releases". A text it cannot vouch for (invalid
// JSON, NaN or Infinity, integers beyond 64 bits, a leading BOM, lone surrogates, duplicate keys
// where they matter, "releases" not an object, a document that is not an object) goes to aiohttp's
// own decoder, which gives the exact document or exception. When `read` is aiohttp's own too, the
// body is read first and a large one is scanned on the worker thread while aiohttp decodes it; the
// decoder takes that scan's answer only for the very bytes it scanned. Anything else: `response.json()`.
//
// `prepared`, when given, receives the version order of the keys of "releases" when the worker's scan
// delivered them: the waiting query works it out while the scan goes on.
//
// When that order holds every key once (no key repeats, and Version accepts each), the document is
// {"releases": [version, ...]}, the keys in document order: the list a query makes of the keys.
struct PreparedOrder {
    pyglue::Ref releases;                   // the "releases" object of the document returned
    bool listed = false;                    // it is the list of its keys, not a dict
    std::optional<pep440::Ordering> order;  // its keys' order, newest first

    // The order of `releases` when it is the object prepared for, else null.
    const pep440::Ordering* of(PyObject* releases_object) const {
        return order && releases.get() == releases_object ? &*order : nullptr;
    }
};
pyglue::Ref read_versions_document(PyObject* module, const pyglue::Ref& response,
                                   std::shared_ptr<PreparedOrder> prepared = nullptr);

// The native decoder alone, falling back on `exact_loads`: what read_versions_document passes to aiohttp.
pyglue::Ref releases_loads(PyObject* exact_loads);

}  // namespace cratewatch::json_releases
