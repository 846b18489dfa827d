// The keys of "releases" in a package's JSON API document, read with simdjson's DOM parser.
//
// A version query needs nothing of the document but the keys of "releases", yet the whole text must
// be valid JSON as json.loads accepts it, since an invalid document is a failed query. simdjson's
// DOM parser validates all of it (structure, strings, escapes, numbers) without making Python
// objects. What simdjson accepts and json.loads refuses is caught before (a BOM, which simdjson
// skips) or cannot occur (its grammar is JSON's); what json.loads accepts and simdjson refuses (NaN,
// Infinity, big integers, lone surrogates, very deep nesting) is `unsure`, as is every case where
// the answer would depend on which of two "releases" keys wins.
#include "releases_scan.hpp"

#include <cstring>
#include <optional>

namespace cratewatch::releases_scan {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// simdjson's DOM parser sizes its buffers to the largest document it has read and keeps them until
// it is destroyed: per byte of capacity, structural indexes (4 bytes), the tape (8) and the string
// buffer (5/3). The pages a parse touched stay resident: measured with documents shaped like the
// public index's, about 2.7 bytes of RSS per byte of document remain after the parse (11.5 MiB for
// a 4.4 MiB document, 80 MiB for a 28.7 MiB one). One parser per thread is kept, so that the common
// large documents (3-4 MB for big projects) do not allocate and fault all of that in on every
// query, but only up to this capacity: it then holds at most about 22 MiB for the life of the
// thread. A larger document gets a parser of its own, released when the scan returns.
constexpr size_t kept_parser_capacity = 8u << 20;

// The "releases" object of the document, none (absent), or a reason to ask json.loads (unsure).
ReleaseKeys::Outcome find_releases(const element& root, object& releases) {
    object document;
    if (root.get_object().get(document)) return ReleaseKeys::unsure;
    ReleaseKeys::Outcome outcome = ReleaseKeys::absent;
    for (auto field : document) {
        if (field.key != "releases") continue;
        if (outcome != ReleaseKeys::absent) return ReleaseKeys::unsure;  // the last one would win
        if (field.value.get_object().get(releases)) return ReleaseKeys::unsure;
        outcome = ReleaseKeys::found;
    }
    return outcome;
}

}  // namespace

ReleaseKeys scan_releases(const char* text, size_t size) {
    ReleaseKeys result;
    if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) return result;  // json.loads refuses a BOM
    // The kept parser's maximum capacity is the bound itself, so it cannot grow past it.
    thread_local simdjson::dom::parser kept(kept_parser_capacity);
    std::optional<simdjson::dom::parser> temporary;  // declared before `root`, which points into it
    simdjson::dom::parser& parser = size <= kept_parser_capacity ? kept : temporary.emplace();
    element root;
    // The caller vouches for the padding: no copy of the text.
    if (parser.parse(text, size, false).get(root) != simdjson::SUCCESS) return result;
    object releases;
    result.outcome = find_releases(root, releases);
    if (result.outcome != ReleaseKeys::found) return result;
    result.keys.reserve(releases.size());
    for (auto field : releases) result.keys.emplace_back(field.key);
    return result;
}

}  // namespace cratewatch::releases_scan
