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
//
// A large text is taken in chunks, each indexed and checked, then walked, so that a structural index
// holds one chunk (where a whole 4 MB document took an index of 1.8 MB). Every chunk but the last
// ends just before a comma that the first stage proved to lie outside any string. There the scan is
// in the state it starts a text in (no string open, no escape under way, an operator next), so each
// chunk's first stage gives what one over the whole text would.
#include "grammar_walk.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace cratewatch::document {

static_assert(padding == simdjson::SIMDJSON_PADDING);
// The first stage is reached through simdjson's internal parser interface (stage1 and its structural
// indexes), which a release may change without notice. This code was written and checked against
// this release; the README says what to check before moving to another.
static_assert(std::string_view(SIMDJSON_VERSION) == "3.12.3", "grammar_walk.cpp was checked against simdjson 3.12.3");

namespace {

using Indexer = std::unique_ptr<simdjson::internal::dom_parser_implementation>;
using simdjson::internal::dom_parser_implementation;

// How many commas are tried as the end of one chunk before a window twice as large is searched.
constexpr int cut_attempts = 3;

// The nesting the DOM parser allows by default (its depth counts the document itself).
constexpr size_t max_nesting = simdjson::DEFAULT_MAX_DEPTH - 1;

Indexer new_indexer(size_t capacity) {
    Indexer indexer;
    // The walk keeps its own stack: the indexer's stage-2 stacks stay minimal.
    if (simdjson::get_active_implementation()->create_dom_parser_implementation(capacity, 1, indexer)) return nullptr;
    return indexer;
}

// The indexer of chunk_capacity that a thread keeps between its scans: an index takes 4 bytes per
// byte of capacity, of which a chunk touches about 1.6. A scan borrows its thread's while it runs.
// Large documents are scanned on one thread (scan_thread.hpp), so the process keeps few of them.
Indexer& spare() {
    thread_local Indexer kept;
    return kept;
}

constexpr bool is_whitespace(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The last comma in [from, to) that follows the end of a string, an object or an array (blanks
// aside), or null. Such a comma is seldom inside a string, so the first one tried usually ends a chunk.
const uint8_t* comma_after_value(const uint8_t* from, const uint8_t* to) {
    for (const uint8_t* comma = to; comma > from;) {  // commas are frequent: a byte loop finds one soon
        if (*--comma != ',') continue;
        const uint8_t* before = comma;
        while (before > from && is_whitespace(before[-1])) --before;
        if (before > from && (before[-1] == '"' || before[-1] == '}' || before[-1] == ']')) return comma;
    }
    return nullptr;
}

// One chunk of the text, [begin, end), indexed: its structurals are `count` offsets from `begin`.
struct Chunk {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    const uint32_t* indexes = nullptr;
    uint32_t count = 0;
    Indexer spare;      // of chunk_capacity: serves every chunk that fits it
    Indexer temporary;  // for a chunk that cannot end sooner (a string longer than a chunk, say); freed once walked

    // An indexer that can take `size` bytes.
    dom_parser_implementation* indexer_for(size_t size) {
        if (size <= chunk_capacity) {
            if (!spare) spare = new_indexer(chunk_capacity);
            return spare.get();
        }
        temporary = new_indexer(size);
        return temporary.get();
    }

    void indexed(dom_parser_implementation* indexer, const uint8_t* cut) {
        end = cut;
        indexes = indexer->structural_indexes.get();
        count = indexer->n_structural_indexes;
    }
};

// simdjson's first stage over [begin, cut), when the cut lies outside strings: SUCCESS, or
// UNCLOSED_STRING when it lies inside one, or the fault found before it.
simdjson::error_code index_until(dom_parser_implementation& indexer, const uint8_t* begin, const uint8_t* cut) {
    return indexer.stage1(begin, static_cast<size_t>(cut - begin), simdjson::stage1_mode::regular);
}

// simdjson's first stage over the chunk at `chunk.begin`: up to a comma outside strings found within
// chunk_size bytes, else within twice as many, and so on; the rest of the text once it fits. A string
// longer than a chunk thus takes an index about its own size, not one of the rest of the text, and
// each byte is indexed a bounded number of times. False when the text is not one json.loads accepts.
bool index_chunk(const uint8_t* end, size_t chunk_size, Chunk& chunk) {
    const uint8_t* begin = chunk.begin;
    for (size_t window = chunk_size; static_cast<size_t>(end - begin) > window; window *= 2) {
        dom_parser_implementation* indexer = chunk.indexer_for(window);
        if (!indexer) return false;
        const uint8_t* search_end = begin + window;
        for (int attempt = 0; attempt < cut_attempts; ++attempt) {
            const uint8_t* cut = comma_after_value(begin + window / 4, search_end);
            if (!cut) break;
            simdjson::error_code error = index_until(*indexer, begin, cut);
            if (error == simdjson::SUCCESS) {
                chunk.indexed(indexer, cut);
                return true;
            }
            if (error != simdjson::UNCLOSED_STRING) return false;  // any other fault lies before the cut
            search_end = cut;                                      // the cut is inside a string: an earlier one
        }
    }
    dom_parser_implementation* indexer = chunk.indexer_for(static_cast<size_t>(end - begin));
    if (!indexer || index_until(*indexer, begin, end) != simdjson::SUCCESS) return false;
    chunk.indexed(indexer, end);
    return true;
}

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

// Whether every escape in a chunk is one we vouch for. Every backslash found from its start (which
// is outside strings), one escape after another, opens an escape inside a string, as long as the
// walk accepts the text: a backslash outside strings belongs to a token the walk refuses.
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

// The grammar walk over the structural indexes of the text, one chunk after another. The first
// chunk starts with a value, every later one with the comma after a value. Every '}' and ']' is
// taken by the one place that closes a container, which stops at the chunk's last index. A look
// past that index reads the byte at the chunk's end (simdjson repeats its offset there): the comma
// that starts the next chunk, or for the last chunk, whose last structural must be a '}', none.
class Walk {
public:
    enum Step { more, done, refused };

    // Walks one chunk: `count` structurals at `indexes`, offsets from `chunk`. done when the text was
    // one JSON object as json.loads accepts it, with at most one "releases", whose value is an
    // object: then `keys` holds that object's keys.
    Step run(const uint8_t* chunk, const uint32_t* chunk_indexes, uint32_t chunk_count, bool last) {
        text = chunk;
        indexes = chunk_indexes;
        // The loop keeps what it reads most in locals: a store to the stack of closers (bytes) may alias
        // any member, which would then be read again after each one.
        const uint8_t* const t = chunk;
        const uint32_t* const index = chunk_indexes;
        const uint32_t count = chunk_count;
        auto at = [t, index](uint32_t k) { return t[index[k]]; };
        auto quad = [t, index](uint32_t k) {
            return uint32_t{t[index[k]]} | uint32_t{t[index[k + 1]]} << 8 | uint32_t{t[index[k + 2]]} << 16 |
                   uint32_t{t[index[k + 3]]} << 24;
        };
        constexpr uint32_t string_pair = '"' | ':' << 8 | '"' << 16 | ',' << 24;
        // A key at structural k and the colon after it; only those near the top need a closer look.
        auto key = [&](uint32_t k, size_t level) {
            if ((at(k) << 8 | at(k + 1)) != ('"' << 8 | ':')) return false;
            return level > 2 || outer_key(k, level);
        };
        // The key at structural i and its colon, i moved past them. Deeper than the top two levels, a pair
        // whose value is a string needs no look but at its structurals (quote, colon, quote, comma):
        // such pairs are taken four structurals at a time first.
        auto next_key = [&](uint32_t& i, size_t level) {
            if (level > 2) {
                while (i + 4 < count && quad(i) == string_pair) i += 4;
            }
            if (!key(i, level)) return false;
            i += 2;
            return true;
        };
        if (last && (count == 0 || at(count - 1) != '}')) return refused;
        uint8_t* const stack = closers.data();
        size_t level = depth;
        uint32_t i = 0;
        uint8_t closer = open_closer;  // that of the innermost open container; those around it are on the stack
        bool value_next = !started;
        started = true;
        for (;;) {
            if (value_next) {
                // A value starts at structural i.
                const uint8_t c = at(i++);
                if ((c | 0x20) == '{') {  // '{' or '['
                    if (level == max_nesting) return refused;
                    stack[level++] = closer;
                    closer = static_cast<uint8_t>(c + 2);  // '}' or ']'
                    if (at(i) != closer) {
                        if (c == '{' && !next_key(i, level)) return refused;
                        continue;
                    }
                } else if (c != '"' && !token_valid(t + index[i - 1])) {
                    return refused;
                }
            }
            value_next = true;
            // After a value: commas and closers, until the next value.
            for (;;) {
                if (i == count) {
                    open_closer = closer;
                    depth = level;
                    return last ? refused : more;
                }
                const uint8_t d = at(i++);
                if (d == ',') {
                    if (closer == '}') {
                        if (!next_key(i, level)) return refused;
                    }
                    break;
                }
                if (d != closer) return refused;
                closer = stack[--level];
                if (level <= 1) {
                    collecting = false;
                    if (level == 0) return last && i == count ? done : refused;
                }
            }
        }
    }

    bool has_releases() const { return releases_seen; }
    std::vector<std::string> keys;

private:
    uint8_t at(uint32_t i) const { return text[indexes[i]]; }

    // A key at structural i, in an object `level` deep (1 or 2), its colon checked.
    bool outer_key(uint32_t i, size_t level) {
        return level == 1 ? top_level_key(i) : (!collecting || key_text(i, keys.emplace_back()));
    }

    // A key of the document's object; "releases" opens the object whose keys are collected.
    bool top_level_key(uint32_t i) {
        std::string name;
        if (!key_text(i, name)) return false;
        if (name != "releases") return true;
        if (releases_seen || at(i + 2) != '{') return false;  // the last would win; or not an object
        releases_seen = collecting = true;                    // until that object closes
        return true;
    }

    // The key at structural i: its closing quote is the last byte before the colon that is not whitespace.
    bool key_text(uint32_t i, std::string& out) const {
        const uint8_t* close = text + indexes[i + 1];
        while (is_whitespace(close[-1])) --close;
        return unescape(text + indexes[i] + 1, close - 1, out);
    }

    // The chunk under way.
    const uint8_t* text = nullptr;
    const uint32_t* indexes = nullptr;
    // Where the walk stands between chunks.
    bool started = false;
    uint8_t open_closer = 0;
    size_t depth = 0;
    std::array<uint8_t, max_nesting> closers{};
    bool releases_seen = false;
    bool collecting = false;  // inside the "releases" object, at its own level or deeper
};

// A chunk's first stage and the checks made on its bytes alone. False when the text is not one
// json.loads accepts, or the memory for the index could not be had.
bool index_checked(const uint8_t* text, const uint8_t* end, size_t chunk_size, Chunk& chunk) noexcept {
    try {
        if (!index_chunk(end, chunk_size, chunk)) return false;
        if (chunk.begin == text && (chunk.count == 0 || chunk.begin[chunk.indexes[0]] != '{')) return false;
        return escapes_valid(chunk.begin, static_cast<size_t>(chunk.end - chunk.begin));
    } catch (...) {  // out of memory: unsure
        return false;
    }
}

// The chunks one after another, each indexed, checked, then walked; the walk's verdict.
Walk::Step walk_chunks(const uint8_t* text, const uint8_t* end, size_t chunk_size, Walk& walk, Chunk& chunk) {
    for (chunk.begin = text;; chunk.begin = chunk.end) {
        if (!index_checked(text, end, chunk_size, chunk)) return Walk::refused;
        Walk::Step step = walk.run(chunk.begin, chunk.indexes, chunk.count, chunk.end == end);
        chunk.temporary.reset();
        if (step != Walk::more) return step;
    }
}

}  // namespace

ReleaseKeys scan_releases(const char* text, size_t size, size_t chunk_size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) return {};  // json.loads refuses a BOM in a str
    Chunk chunk;
    chunk.spare = std::move(spare());
    Walk walk;
    Walk::Step step;
    try {
        step = walk_chunks(bytes, bytes + size, std::clamp<size_t>(chunk_size, 1, chunk_capacity), walk, chunk);
    } catch (...) {  // out of memory for a key: unsure
        step = Walk::refused;
    }
    spare() = std::move(chunk.spare);
    if (step != Walk::done) return {};
    if (!walk.has_releases()) return {ReleaseKeys::absent, {}};
    return {ReleaseKeys::found, std::move(walk.keys)};
}

}  // namespace cratewatch::document
