// The keys of "releases" in a package's JSON API document: simdjson's structural index, then our own grammar walk.
//
// simdjson's first stage finds every structural character (operators, the opening quote of each
// string, the first byte of each other token) and checks on the way that the text is UTF-8, that no
// string holds an unescaped control character and that every string is closed. What remains for
// the text to be one json.loads accepts is checked here, without building anything: the grammar
// (walked over the structural indexes with a stack of open containers), each number and literal,
// and each escape. A string's value needs no look at all unless it is a key we keep. Whatever we
// are not sure json.loads accepts exactly as we read it is `unsure`, which only costs the caller
// the exact decoder.
#include "releases_scan.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace cratewatch::releases_scan {

static_assert(padding == simdjson::SIMDJSON_PADDING);

namespace {

using Indexer = std::unique_ptr<simdjson::internal::dom_parser_implementation>;

// The structural index holds 4 bytes per byte of capacity, of which the pages a document touches
// (4 per structural character) stay resident until it is freed. As with the DOM parser this
// replaces, one indexer per thread is kept for documents up to 8 MiB (the common large documents
// are 3-4 MB, and allocating and faulting in the index on every query would cost more than the
// scan); a larger document gets an indexer of its own, freed when the call returns.
constexpr size_t kept_indexer_capacity = 8u << 20;
constexpr size_t least_indexer_capacity = 64u << 10;

// The nesting the DOM parser allows by default (its depth counts the document itself).
constexpr size_t max_nesting = simdjson::DEFAULT_MAX_DEPTH - 1;

Indexer new_indexer(size_t capacity) {
    Indexer indexer;
    // The walk keeps its own stack: the indexer's stage-2 stacks stay minimal.
    if (simdjson::get_active_implementation()->create_dom_parser_implementation(capacity, 1, indexer)) return nullptr;
    return indexer;
}

// An indexer that can take `size` bytes: this thread's kept one, or a new one held by `temporary`.
simdjson::internal::dom_parser_implementation* indexer_for(size_t size, Indexer& temporary) {
    if (size > kept_indexer_capacity) return (temporary = new_indexer(size)).get();
    thread_local Indexer kept;
    size_t capacity = std::min(std::bit_ceil(std::max(size, least_indexer_capacity)), kept_indexer_capacity);
    if (kept && kept->capacity() < size && kept->set_capacity(capacity)) kept.reset();
    if (!kept) kept = new_indexer(capacity);
    return kept.get();
}

constexpr bool is_whitespace(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr bool is_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

// What may follow a number or a literal: JSON whitespace or an operator. A quote may not: simdjson
// does not always index a quote that follows a token, and it is never valid there.
constexpr std::array<bool, 256> ends_token = [] {
    std::array<bool, 256> table{};
    for (uint8_t c : std::string_view(" \t\n\r{}[],:")) table[c] = true;
    return table;
}();

// Each byte's value as a hex digit, or -1.
constexpr std::array<int8_t, 256> hex_value = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) table['a' + c] = table['A' + c] = static_cast<int8_t>(10 + c);
    return table;
}();

// The code unit of the four hex digits at `p`, or -1.
int hex_unit(const uint8_t* p) {
    int a = hex_value[p[0]], b = hex_value[p[1]], c = hex_value[p[2]], d = hex_value[p[3]];
    if ((a | b | c | d) < 0) return -1;
    return a << 12 | b << 8 | c << 4 | d;
}

// The length of the escape at `p` (a backslash before `end`) and the code point it stands for, or
// a length of 0 for one we do not vouch for: not one of JSON's, or a surrogate not in a pair (which
// json.loads keeps as a lone surrogate that no UTF-8 can hold).
struct Escape {
    size_t length;
    char32_t code_point;
};

Escape read_escape(const uint8_t* p, const uint8_t* end) {
    if (end - p < 2) return {0, 0};
    switch (p[1]) {
        case '"': return {2, '"'};
        case '\\': return {2, '\\'};
        case '/': return {2, '/'};
        case 'b': return {2, '\b'};
        case 'f': return {2, '\f'};
        case 'n': return {2, '\n'};
        case 'r': return {2, '\r'};
        case 't': return {2, '\t'};
        case 'u': break;
        default: return {0, 0};
    }
    if (end - p < 6) return {0, 0};
    int unit = hex_unit(p + 2);
    if (unit < 0) return {0, 0};
    if (unit < 0xD800 || unit > 0xDFFF) return {6, static_cast<char32_t>(unit)};
    if (unit > 0xDBFF || end - p < 12 || p[6] != '\\' || p[7] != 'u') return {0, 0};
    int low = hex_unit(p + 8);
    if (low < 0xDC00 || low > 0xDFFF) return {0, 0};
    return {12, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00)};
}

// Whether every escape in the text is one we vouch for. Every backslash found from the start, one
// escape after another, opens an escape inside a string, as long as the walk accepts the text: a
// backslash outside strings belongs to a token the walk refuses.
bool escapes_valid(const uint8_t* text, size_t size) {
    const uint8_t* end = text + size;
    for (const uint8_t* p = text; (p = static_cast<const uint8_t*>(std::memchr(p, '\\', end - p)));) {
        size_t length = read_escape(p, end).length;
        if (!length) return false;
        p += length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A string's content, its escapes already checked, as the UTF-8 of the str json.loads makes of it
// (false should an escape not be one we vouch for after all).
bool unescape(const uint8_t* begin, const uint8_t* end, std::string& out) {
    if (!std::memchr(begin, '\\', end - begin)) {
        out.assign(reinterpret_cast<const char*>(begin), end - begin);
        return true;
    }
    out.clear();
    out.reserve(end - begin);
    for (const uint8_t* p = begin; p < end;) {
        if (*p != '\\') {
            out += static_cast<char>(*p++);
            continue;
        }
        Escape escape = read_escape(p, end);
        if (!escape.length) return false;
        append_utf8(out, escape.code_point);
        p += escape.length;
    }
    return true;
}

// A number by JSON's grammar, then a byte that ends it. An integer of more than 18 digits may
// exceed what CPython converts (its digit limit can be set as low as 640, and simdjson refused
// anything beyond 64 bits): unsure.
bool number_valid(const uint8_t* p) {
    p += *p == '-';
    const uint8_t* digits = p;
    if (*p == '0') {
        ++p;
    } else {
        if (!is_digit(*p)) return false;
        while (is_digit(*p)) ++p;
    }
    bool integer = true;
    if (*p == '.') {
        ++p;
        if (!is_digit(*p)) return false;
        while (is_digit(*p)) ++p;
        integer = false;
    }
    if ((*p | 0x20) == 'e') {
        ++p;
        p += *p == '+' || *p == '-';
        if (!is_digit(*p)) return false;
        while (is_digit(*p)) ++p;
        integer = false;
    }
    if (integer && p - digits > 18) return false;
    return ends_token[*p];
}

bool literal_valid(const uint8_t* p, std::string_view literal) {
    return std::memcmp(p, literal.data(), literal.size()) == 0 && ends_token[p[literal.size()]];
}

// A value that is neither a string nor a container.
bool token_valid(const uint8_t* p) {
    switch (*p) {
        case 't': return literal_valid(p, "true");
        case 'f': return literal_valid(p, "false");
        case 'n': return literal_valid(p, "null");
        default: return number_valid(p);
    }
}

// The grammar walk over the structural indexes of a text whose first structural is '{' and whose
// last is '}'. Every '}' and ']' is taken by the one place that closes a container, which stops at
// the last index, so the walk never reads past it.
class Walk {
public:
    Walk(const uint8_t* text, const uint32_t* indexes, uint32_t count) : text(text), indexes(indexes), count(count) {}

    // Whether the text is one JSON object as json.loads accepts it, with at most one "releases",
    // whose value is an object: then `keys` holds that object's keys.
    bool run() {
        uint32_t i = 0;
        uint8_t closer = 0;  // that of the innermost open container; those around it are on `closers`
        for (;;) {
            // A value starts at structural i.
            const uint8_t c = at(i++);
            if ((c | 0x20) == '{') {  // '{' or '['
                if (depth == max_nesting) return false;
                closers[depth++] = closer;
                closer = static_cast<uint8_t>(c + 2);  // '}' or ']'
                collecting |= i - 1 == releases_at;
                if (at(i) != closer) {
                    if (c == '{') {
                        if (!key(i)) return false;
                        i += 2;
                    }
                    continue;
                }
            } else if (c != '"' && !token_valid(text + indexes[i - 1])) {
                return false;
            }
            // After a value: commas and closers, until the next value.
            for (;;) {
                const uint8_t d = at(i++);
                if (d == ',') {
                    if (closer == '}') {
                        if (!key(i)) return false;
                        i += 2;
                    }
                    break;
                }
                if (d != closer) return false;
                closer = closers[--depth];
                if (depth <= 1) {
                    collecting = false;
                    if (depth == 0) return i == count;
                }
                if (i == count) return false;
            }
        }
    }

    bool has_releases() const { return releases_at != none; }
    std::vector<std::string> keys;

private:
    static constexpr uint32_t none = UINT32_MAX;

    uint8_t at(uint32_t i) const { return text[indexes[i]]; }

    // A key at structural i and the colon after it.
    bool key(uint32_t i) {
        if ((at(i) << 8 | at(i + 1)) != ('"' << 8 | ':')) return false;
        if (depth > 2) return true;
        return depth == 1 ? top_level_key(i) : (!collecting || key_text(i, keys.emplace_back()));
    }

    bool top_level_key(uint32_t i) {
        std::string name;
        if (!key_text(i, name)) return false;
        if (name != "releases") return true;
        if (releases_at != none || at(i + 2) != '{') return false;  // the last would win; or not an object
        releases_at = i + 2;
        return true;
    }

    // The key at structural i: its closing quote is the last byte before the colon that is not whitespace.
    bool key_text(uint32_t i, std::string& out) const {
        const uint8_t* close = text + indexes[i + 1];
        while (is_whitespace(close[-1])) --close;
        return unescape(text + indexes[i] + 1, close - 1, out);
    }

    const uint8_t* text;
    const uint32_t* indexes;
    uint32_t count;
    size_t depth = 0;
    std::array<uint8_t, max_nesting> closers{};
    uint32_t releases_at = none;  // the structural index of the "releases" object
    bool collecting = false;      // inside the "releases" object, at its own level or deeper
};

}  // namespace

ReleaseKeys scan_releases(const char* text, size_t size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) return {};  // json.loads refuses a BOM in a str
    Indexer temporary;
    simdjson::internal::dom_parser_implementation* indexer = indexer_for(size, temporary);
    if (!indexer || indexer->stage1(bytes, size, simdjson::stage1_mode::regular) != simdjson::SUCCESS) return {};
    const uint32_t* indexes = indexer->structural_indexes.get();
    uint32_t count = indexer->n_structural_indexes;
    if (count < 2 || bytes[indexes[0]] != '{' || bytes[indexes[count - 1]] != '}') return {};
    if (!escapes_valid(bytes, size)) return {};
    Walk walk(bytes, indexes, count);
    if (!walk.run()) return {};
    if (!walk.has_releases()) return {ReleaseKeys::absent, {}};
    return {ReleaseKeys::found, std::move(walk.keys)};
}

}  // namespace cratewatch::releases_scan
