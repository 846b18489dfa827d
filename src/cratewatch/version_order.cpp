// Version ordering without Version objects: a native PEP 440 sort key that orders as packaging's Version does.
//
// The parser follows packaging's pattern for ASCII text: optional white space around (the
// interpreter's idea of white space for ASCII), "v", epoch "N!", release "N(.N)*", pre-release
// ([._-]? alpha|a|beta|b|preview|pre|c|rc [._-]? N?), post-release (-N, or [._-]? post|rev|r [._-]? N?),
// development release ([._-]? dev [._-]? N?) and local "+seg([._-]seg)*", letters in any case. Every
// quantifier there is possessive, so a left-to-right scan that takes what it can finds the same
// parts. The key is the one packaging compares: epoch; release without trailing zeros; the suffix
// (pre rank and number, post rank and number, dev rank and number); then the local segments, where
// a number outranks a word and words compare in lower case.
#include "version_order.hpp"
#include "ascii.hpp"
#include "pyglue/error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

// The packed sort key is a 128-bit integer: GCC and Clang have one on every 64-bit target (x86-64, aarch64);
// a compiler without it (MSVC) would need the key as two 64-bit halves compared in turn.
#if !defined(__SIZEOF_INT128__)
#error "version_order.cpp needs unsigned __int128 (GCC or Clang on a 64-bit target)"
#endif

namespace cratewatch::version_order {

using pyglue::Ref;

namespace {

// int() of a longer run could exceed the interpreter's digit limit or 64 bits; such strings go to Version.
constexpr size_t max_digits = 18;
constexpr size_t max_release_parts = 16;

enum class Parsed { valid, invalid, unsure };

struct Key {
    uint64_t epoch = 0;
    std::array<uint64_t, max_release_parts> release{};
    size_t release_size = 0;  // trailing zeros already dropped
    int pre_rank = 3;         // -1 development release only, 0 a, 1 b, 2 rc, 3 none
    uint64_t pre_n = 0;
    int post_rank = 0;  // 0 none, 1 post-release
    uint64_t post_n = 0;
    int dev_rank = 1;  // 0 development release, 1 none
    uint64_t dev_n = 0;
    bool has_local = false;
    std::string_view local;
};

// str.isspace() for ASCII, which is what the pattern's \s matches there.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '.' || c == '_' || c == '-'; }
constexpr auto lower = ascii_lower;
bool is_alnum(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z'); }

enum class Number { absent, read, too_long };

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    bool at_end() const { return pos_ == text_.size(); }
    size_t pos() const { return pos_; }
    void rewind(size_t pos) { pos_ = pos; }
    std::string_view since(size_t start) const { return text_.substr(start, pos_ - start); }

    bool accept(char c) {
        if (pos_ < text_.size() && lower(text_[pos_]) == c) return ++pos_, true;
        return false;
    }
    void accept_separator() {
        if (is_separator(peek())) ++pos_;
    }
    // `word` (lower case) in any case.
    bool accept_word(std::string_view word) {
        if (text_.size() - pos_ < word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (lower(text_[pos_ + i]) != word[i]) return false;
        pos_ += word.size();
        return true;
    }
    Number number(uint64_t& value) {
        size_t start = pos_;
        while (is_digit(peek())) ++pos_;
        if (pos_ == start) return Number::absent;
        if (pos_ - start > max_digits) return Number::too_long;
        value = 0;
        for (size_t i = start; i < pos_; ++i) value = value * 10 + static_cast<uint64_t>(text_[i] - '0');
        return Number::read;
    }
    void skip_alnum() {
        while (is_alnum(peek())) ++pos_;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// The pre-release spellings in the pattern's order of alternatives, each with its rank.
struct Spelling {
    std::string_view word;
    int rank;
};
constexpr std::array<Spelling, 8> pre_spellings{
    {{"alpha", 0}, {"a", 0}, {"beta", 1}, {"b", 1}, {"preview", 2}, {"pre", 2}, {"c", 2}, {"rc", 2}}};

// "[._-]? letters [._-]? N?" after `letters` matched: the number, 0 when absent.
Parsed letter_number(Cursor& c, uint64_t& n) {
    c.accept_separator();
    n = 0;
    return c.number(n) == Number::too_long ? Parsed::unsure : Parsed::valid;
}

// Local segments must be numbers the key can hold; a word of any length is fine.
bool local_numbers_fit(std::string_view local) {
    size_t run = 0;
    bool digits_only = true;
    for (size_t i = 0; i <= local.size(); ++i) {
        if (i == local.size() || is_separator(local[i])) {
            if (digits_only && run > max_digits) return false;
            run = 0, digits_only = true;
        } else {
            ++run;
            digits_only = digits_only && is_digit(local[i]);
        }
    }
    return true;
}

Parsed parse_release(Cursor& c, Key& key) {
    size_t parts = 0;
    do {
        uint64_t n = 0;
        Number read = c.number(n);
        if (read == Number::absent) return Parsed::invalid;
        if (read == Number::too_long || parts == max_release_parts) return Parsed::unsure;
        key.release[parts++] = n;
    } while (c.peek() == '.' && is_digit(c.peek(1)) && (c.accept('.'), true));
    while (parts > 0 && key.release[parts - 1] == 0) --parts;
    key.release_size = parts;
    return Parsed::valid;
}

Parsed parse_suffixes(Cursor& c, Key& key) {
    bool pre = false, post = false, dev = false;
    size_t mark = c.pos();
    c.accept_separator();
    auto spelling = std::find_if(pre_spellings.begin(), pre_spellings.end(),
                                 [&](const Spelling& s) { return c.accept_word(s.word); });
    if (spelling != pre_spellings.end()) {
        pre = true;
        key.pre_rank = spelling->rank;
        if (letter_number(c, key.pre_n) == Parsed::unsure) return Parsed::unsure;
    } else {
        c.rewind(mark);
    }

    mark = c.pos();
    if (c.peek() == '-' && is_digit(c.peek(1))) {
        c.accept('-');
        post = true;
        if (c.number(key.post_n) == Number::too_long) return Parsed::unsure;
    } else {
        c.accept_separator();
        if (c.accept_word("post") || c.accept_word("rev") || c.accept_word("r")) {
            post = true;
            if (letter_number(c, key.post_n) == Parsed::unsure) return Parsed::unsure;
        } else {
            c.rewind(mark);
        }
    }

    mark = c.pos();
    c.accept_separator();
    if (c.accept_word("dev")) {
        dev = true;
        if (letter_number(c, key.dev_n) == Parsed::unsure) return Parsed::unsure;
    } else {
        c.rewind(mark);
    }

    if (!pre) key.pre_rank = !post && dev ? -1 : 3;
    key.post_rank = post ? 1 : 0;
    key.dev_rank = dev ? 0 : 1;
    return Parsed::valid;
}

Parsed parse_local(Cursor& c, Key& key) {
    if (c.peek() != '+' || !is_alnum(c.peek(1))) return Parsed::valid;  // no local part (the end check decides)
    c.accept('+');
    size_t start = c.pos();
    c.skip_alnum();
    while (is_separator(c.peek()) && is_alnum(c.peek(1))) {
        c.accept_separator();
        c.skip_alnum();
    }
    key.has_local = true;
    key.local = c.since(start);
    return local_numbers_fit(key.local) ? Parsed::valid : Parsed::unsure;
}

// `text` is ASCII.
Parsed parse(std::string_view text, Key& key) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    Cursor c(text);
    c.accept('v');
    size_t mark = c.pos();
    uint64_t epoch = 0;
    Number read = c.number(epoch);
    if (read == Number::too_long) return Parsed::unsure;
    if (read == Number::read && c.accept('!')) key.epoch = epoch;
    else c.rewind(mark);
    for (auto step : {parse_release, parse_suffixes, parse_local}) {
        Parsed parsed = step(c, key);
        if (parsed != Parsed::valid) return parsed;
    }
    return c.at_end() ? Parsed::valid : Parsed::invalid;
}

template <class T>
int three_way(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// One local segment against another: numbers by value above words, words in lower case.
int compare_segment(std::string_view a, std::string_view b) {
    bool a_number = std::all_of(a.begin(), a.end(), is_digit);
    bool b_number = std::all_of(b.begin(), b.end(), is_digit);
    if (a_number != b_number) return a_number ? 1 : -1;
    if (a_number) {
        auto value = [](std::string_view s) {
            uint64_t v = 0;
            for (char d : s) v = v * 10 + static_cast<uint64_t>(d - '0');
            return v;
        };
        return three_way(value(a), value(b));
    }
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (int c = three_way(lower(a[i]), lower(b[i]))) return c;
    return three_way(a.size(), b.size());
}

std::string_view next_segment(std::string_view& rest) {
    size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view segment = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    return segment;
}

int compare_local(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty())
        if (int c = compare_segment(next_segment(a), next_segment(b))) return c;
    return three_way(!a.empty(), !b.empty());
}

int compare(const Key& a, const Key& b) {
    if (int c = three_way(a.epoch, b.epoch)) return c;
    for (size_t i = 0; i < a.release_size && i < b.release_size; ++i)
        if (int c = three_way(a.release[i], b.release[i])) return c;
    if (int c = three_way(a.release_size, b.release_size)) return c;
    if (int c = three_way(a.pre_rank, b.pre_rank)) return c;
    if (int c = three_way(a.pre_n, b.pre_n)) return c;
    if (int c = three_way(a.post_rank, b.post_rank)) return c;
    if (int c = three_way(a.post_n, b.post_n)) return c;
    if (int c = three_way(a.dev_rank, b.dev_rank)) return c;
    if (int c = three_way(a.dev_n, b.dev_n)) return c;
    if (int c = three_way(a.has_local, b.has_local)) return c;
    return a.has_local ? compare_local(a.local, b.local) : 0;
}

// The common key in 128 bits whose order is compare()'s: epoch 0, at most four release parts (the
// first below 2^32, the others below 2^16), suffix numbers below 2^12 and no local part. Zero when
// the key does not fit (no key that fits packs to zero: its pre rank field is at least 1).
unsigned __int128 packed(const Key& key) {
    constexpr uint64_t small = 1u << 12;
    if (key.epoch || key.has_local || key.release_size > 4 || key.pre_n >= small || key.post_n >= small ||
        key.dev_n >= small)
        return 0;
    // Trailing zeros are dropped, so padding the release with zeros keeps its order.
    std::array<uint64_t, 4> release{};
    for (size_t i = 0; i < key.release_size; ++i) release[i] = key.release[i];
    if (release[0] >> 32 || (release[1] | release[2] | release[3]) >> 16) return 0;
    auto high = static_cast<unsigned __int128>(release[0]) << 48 | release[1] << 32 | release[2] << 16 | release[3];
    uint64_t low = static_cast<uint64_t>(key.pre_rank + 2) << 38 | key.pre_n << 26 |
                   static_cast<uint64_t>(key.post_rank) << 25 | key.post_n << 13 |
                   static_cast<uint64_t>(key.dev_rank) << 12 | key.dev_n;
    return high << 41 | low;
}

// A packed key and its position in the list.
using Pack = std::pair<unsigned __int128, uint32_t>;

// Whether `a` sorts before `b` newest first.
bool newer(const Pack& a, const Pack& b) { return b.first < a.first; }

// The positions of `keys` newest first, equal keys in their order: a stable descending sort. When
// every key packs, the sort compares 128-bit numbers instead of keys.
std::vector<size_t> descending_order(const std::vector<Key>& keys) {
    std::vector<size_t> order(keys.size());
    std::vector<Pack> packs;
    packs.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        unsigned __int128 pack = packed(keys[i]);
        if (!pack) break;
        packs.emplace_back(pack, static_cast<uint32_t>(i));
    }
    if (packs.size() == keys.size()) {
        std::stable_sort(packs.begin(), packs.end(), newer);
        for (size_t i = 0; i < order.size(); ++i) order[i] = packs[i].second;
        return order;
    }
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return compare(keys[b], keys[a]) < 0; });
    return order;
}

}  // namespace

std::optional<Ref> newest_first(PyObject* versions) {
    Py_ssize_t count = PyList_GET_SIZE(versions);
    std::vector<Key> keys;
    std::vector<Py_ssize_t> positions;  // in the list, of each key
    keys.reserve(static_cast<size_t>(count));
    positions.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* text = PyList_GET_ITEM(versions, i);  // borrowed; the list does not change meanwhile
        if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return std::nullopt;
        std::string_view ascii(static_cast<const char*>(PyUnicode_DATA(text)),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
        Key key;
        Parsed parsed = parse(ascii, key);
        if (parsed == Parsed::unsure) return std::nullopt;
        if (parsed == Parsed::invalid) continue;
        keys.push_back(key);
        positions.push_back(i);
    }
    std::vector<size_t> order = descending_order(keys);
    Ref ordered = pyglue::check(PyList_New(static_cast<Py_ssize_t>(order.size())));
    for (size_t i = 0; i < order.size(); ++i)
        PyList_SET_ITEM(ordered.get(), static_cast<Py_ssize_t>(i),
                        Py_NewRef(PyList_GET_ITEM(versions, positions[order[i]])));
    return ordered;
}

}  // namespace cratewatch::version_order
