// The keys of "releases" in a package's JSON API document, found by validating the whole text natively.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace cratewatch::document {

// What a version query needs of a package's JSON API document, found without the interpreter
// (callable on any thread; holds no Python object).
struct ReleaseKeys {
    enum Outcome { found, absent, unsure } outcome = unsure;
    // found: the keys of "releases", unescaped UTF-8, in document order, repeats kept
    std::vector<std::string> keys;
};

// The readable bytes the scan needs after a text (simdjson's SIMDJSON_PADDING).
inline constexpr size_t padding = 64;

// The largest chunk the scan indexes at once (tests make it smaller): a thread keeps one index of
// this size between its scans, instead of one as large as the largest document it met.
inline constexpr size_t chunk_capacity = 256u << 10;

// `text` is `size` bytes followed by at least `padding` readable bytes of any value.
// found / absent only when json.loads would accept the whole text (as a str decoded from it) and the
// top-level value is an object with exactly one "releases" key whose value is an object (found) or
// with no "releases" key (absent); unsure for everything else, including a leading BOM, lone
// surrogate escapes, NaN/Infinity, integers beyond 64 bits and nesting beyond the limit.
// The text is indexed, checked and walked in chunks of at most chunk_size bytes (1 to chunk_capacity)
// where it can be cut; one thread does all of it.
ReleaseKeys scan_releases(const char* text, size_t size, size_t chunk_size = chunk_capacity);

}  // namespace cratewatch::document
