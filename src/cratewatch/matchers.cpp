// Native forms of the client's small text matchers: the requirement parser and the name and URL normalisers.
//
// Each does on ASCII text what the Python steps do, with the same edge cases: str.strip() strips
// what str.isspace() calls white space (including \x1c to \x1f); in the requirement pattern
// "^([a-zA-Z0-9._-]+)(\[[^\]]+\])?(.*)" the name is the longest run of its characters (nothing
// after it can fail), the bracket group is "[" up to the first "]" with at least one character
// between (else absent), and "." stops at a newline.
#include "matchers.hpp"
#include "ascii.hpp"
#include "pyglue/call.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace cratewatch::matchers {

using pyglue::Ref;

namespace {

// Character classes of the ASCII bytes, looked up rather than tested: every byte of a line is classed.
enum CharClass : unsigned char { space = 1, name_char = 2 };
constexpr std::array<unsigned char, 256> char_classes = [] {
    std::array<unsigned char, 256> table{};
    for (int c = '\t'; c <= '\r'; ++c) table[c] = space;
    for (int c = '\x1c'; c <= ' '; ++c) table[c] = space;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = name_char;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = name_char;
    for (int c = '0'; c <= '9'; ++c) table[c] = name_char;
    for (char c : {'.', '_', '-'}) table[static_cast<unsigned char>(c)] = name_char;
    return table;
}();
bool is_space(char c) { return char_classes[static_cast<unsigned char>(c)] & space; }
bool is_name_char(char c) { return char_classes[static_cast<unsigned char>(c)] & name_char; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip_brackets(std::string_view s) {
    auto bracket = [](char c) { return c == '[' || c == ']'; };
    while (!s.empty() && bracket(s.front())) s.remove_prefix(1);
    while (!s.empty() && bracket(s.back())) s.remove_suffix(1);
    return s;
}

// A str of ASCII text, copied as it is (no decoding pass).
Ref ascii(std::string_view s) {
    Ref text = pyglue::check(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    if (!s.empty()) std::memcpy(PyUnicode_DATA(text.get()), s.data(), s.size());
    return text;
}

// The text of an ASCII str of exactly type str, or nothing.
std::optional<std::string_view> ascii_text(PyObject* s) {
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return std::nullopt;
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
}

// brackets.strip("[]").split(","), each piece stripped; empty pieces stay. A tuple: the caller
// lists it.
Ref extras_of(std::string_view brackets) {
    if (brackets.empty()) return pyglue::check(PyTuple_New(0));
    std::string_view inner = strip_brackets(brackets);
    Py_ssize_t pieces = 1 + static_cast<Py_ssize_t>(std::count(inner.begin(), inner.end(), ','));
    Ref extras = pyglue::check(PyTuple_New(pieces));
    for (Py_ssize_t i = 0; i < pieces; ++i) {
        size_t comma = inner.find(',');
        PyTuple_SET_ITEM(extras.get(), i, ascii(strip(inner.substr(0, comma))).release());
        inner.remove_prefix(comma == std::string_view::npos ? inner.size() : comma + 1);
    }
    return extras;
}

// The dependency dict of a parsed line's parts, with an extras list of its own.
Ref dependency_dict(PyObject* parts) {
    static PyObject* const keys[] = {pyglue::interned("name"), pyglue::interned("version_spec"),
                                     pyglue::interned("extras"), pyglue::interned("markers")};
    Ref extras = pyglue::check(PySequence_List(PyTuple_GET_ITEM(parts, 2)));
    Ref dependency = pyglue::new_dict();
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* value = i == 2 ? extras.get() : PyTuple_GET_ITEM(parts, i);
        pyglue::check_int(PyDict_SetItem(dependency.get(), keys[i], value));
    }
    return dependency;
}

// (name, version_spec, extras, markers) of a line, the extras as a tuple; None when it does not
// start with a name.
Ref parse_parts(std::string_view text) {
    size_t semicolon = text.find(';');
    std::string_view package_part = strip(text.substr(0, semicolon));
    std::string_view markers =
        semicolon == std::string_view::npos ? std::string_view() : strip(text.substr(semicolon + 1));

    size_t end = 0;
    while (end < package_part.size() && is_name_char(package_part[end])) ++end;
    if (end == 0) return pyglue::none();
    std::string_view name = package_part.substr(0, end);
    std::string_view brackets;
    if (end < package_part.size() && package_part[end] == '[') {
        size_t close = package_part.find(']', end + 1);
        if (close != std::string_view::npos && close > end + 1) {
            brackets = package_part.substr(end, close + 1 - end);
            end = close + 1;
        }
    }
    std::string_view rest = package_part.substr(end);
    rest = rest.substr(0, rest.find('\n'));
    Ref parts = pyglue::check(PyTuple_New(4));
    Ref values[] = {ascii(name), ascii(strip(rest)), extras_of(brackets), ascii(markers)};
    for (Py_ssize_t i = 0; i < 4; ++i) PyTuple_SET_ITEM(parts.get(), i, values[i].release());
    return parts;
}

// The parts of the lines parsed so far, by their text. A query answered from the document cache
// parses the same lines again, and the same lines recur across the packages of a project; the
// parts are immutable, so a repeated line costs a lookup and the dict and list of its own. The
// table is emptied when it reaches its bound, which no single document comes near.
constexpr Py_ssize_t parsed_lines_bound = 4096;

}  // namespace

RequirementMatch parse_requirement(PyObject* req, Ref& dependency) {
    std::optional<std::string_view> text = ascii_text(req);
    if (!text) return RequirementMatch::unsure;
    static PyObject* const parsed_lines = pyglue::new_dict().release();
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(parsed_lines, req, &found) < 0) pyglue::raise_current();
    Ref parts = Ref::steal(found);
    if (!parts) {
        parts = parse_parts(*text);
        if (PyDict_GET_SIZE(parsed_lines) >= parsed_lines_bound) PyDict_Clear(parsed_lines);
        pyglue::check_int(PyDict_SetItem(parsed_lines, req, parts.get()));
    }
    if (parts.is_none()) return RequirementMatch::unmatched;
    dependency = dependency_dict(parts.get());
    return RequirementMatch::parsed;
}

std::optional<Ref> normalized_name(PyObject* name) {
    std::optional<std::string_view> text = ascii_text(name);
    if (!text) return std::nullopt;
    std::string normalized;
    normalized.reserve(text->size());
    bool in_run = false;  // of separators, which become one "-"
    for (char c : *text) {
        bool separator = c == '-' || c == '_' || c == '.';
        if (separator && !in_run) normalized += '-';
        if (!separator) normalized += ascii_lower(c);
        in_run = separator;
    }
    return ascii(normalized);
}

std::optional<Ref> normalized_url(PyObject* url) {
    if (!PyUnicode_CheckExact(url)) return std::nullopt;
    int kind = PyUnicode_KIND(url);
    const void* data = PyUnicode_DATA(url);
    Py_ssize_t end = PyUnicode_GET_LENGTH(url);
    while (end > 0) {
        Py_UCS4 c = PyUnicode_READ(kind, data, end - 1);
        if (c != '/' && c != '\\') break;
        --end;
    }
    return pyglue::check(PyUnicode_Substring(url, 0, end));
}

}  // namespace cratewatch::matchers
