// Native forms of the client's small text matchers: the requirement parser and the name and URL normalisers.
//
// Each does on ASCII text what the Python steps do, with the same edge cases: str.strip() strips
// what str.isspace() calls white space (including \x1c to \x1f); in the requirement pattern
// "^([a-zA-Z0-9._-]+)(\[[^\]]+\])?(.*)" the name is the longest run of its characters (nothing
// after it can fail), the bracket group is "[" up to the first "]" with at least one character
// between (else absent), and "." stops at a newline.
#include "matchers.hpp"
#include "pyglue/call.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace cratewatch::matchers {

using pyglue::Ref;

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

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

// brackets.strip("[]").split(","), each piece stripped; empty pieces stay.
Ref extras_of(std::string_view brackets) {
    if (brackets.empty()) return pyglue::check(PyList_New(0));
    std::string_view inner = strip_brackets(brackets);
    Py_ssize_t pieces = 1 + static_cast<Py_ssize_t>(std::count(inner.begin(), inner.end(), ','));
    Ref extras = pyglue::check(PyList_New(pieces));
    for (Py_ssize_t i = 0; i < pieces; ++i) {
        size_t comma = inner.find(',');
        PyList_SET_ITEM(extras.get(), i, ascii(strip(inner.substr(0, comma))).release());
        inner.remove_prefix(comma == std::string_view::npos ? inner.size() : comma + 1);
    }
    return extras;
}

// The dependency dict, its keys in this order.
Ref dependency_dict(const Ref& name, const Ref& version_spec, const Ref& extras, const Ref& markers) {
    static PyObject* const keys[] = {pyglue::interned("name"), pyglue::interned("version_spec"),
                                     pyglue::interned("extras"), pyglue::interned("markers")};
    Ref dependency = pyglue::new_dict();
    const Ref* values[] = {&name, &version_spec, &extras, &markers};
    for (size_t i = 0; i < 4; ++i) pyglue::check_int(PyDict_SetItem(dependency.get(), keys[i], values[i]->get()));
    return dependency;
}

}  // namespace

RequirementMatch parse_requirement(PyObject* req, Ref& dependency) {
    std::optional<std::string_view> text = ascii_text(req);
    if (!text) return RequirementMatch::unsure;
    size_t semicolon = text->find(';');
    std::string_view package_part = strip(text->substr(0, semicolon));
    std::string_view markers =
        semicolon == std::string_view::npos ? std::string_view() : strip(text->substr(semicolon + 1));

    size_t end = 0;
    while (end < package_part.size() && is_name_char(package_part[end])) ++end;
    if (end == 0) return RequirementMatch::unmatched;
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

    dependency = dependency_dict(ascii(name), ascii(strip(rest)), extras_of(brackets), ascii(markers));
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
        if (!separator) normalized += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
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
