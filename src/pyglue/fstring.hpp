// Texts built the way a Python f-string builds them, written whole with a placeholder per value.
#pragma once
#include "call.hpp"

#include <array>
#include <cstddef>
#include <type_traits>

namespace pyglue {

namespace detail {
// The number of `{}` / `{:spec}` placeholders in a text (`{{` and `}}` are literal braces), or -1
// when the text is malformed.
consteval long count_placeholders(const char* text) {
    long count = 0;
    for (const char* c = text; *c; ++c) {
        if (*c == '{' && c[1] == '{') ++c;
        else if (*c == '}' && c[1] == '}') ++c;
        else if (*c == '}') return -1;
        else if (*c == '{') {
            if (c[1] != '}' && c[1] != ':') return -1;
            while (*c && *c != '}') ++c;
            if (!*c) return -1;
            ++count;
        }
    }
    return count;
}

Ref format_text(const char* text, PyObject* const* values, size_t count);
}  // namespace detail

// The text of an fstring: a string literal whose placeholders match the values given, checked
// when it compiles.
template <class... V>
class FText {
public:
    template <size_t N>
    consteval FText(const char (&text)[N]) : text_(text) {
        if (detail::count_placeholders(text) != static_cast<long>(sizeof...(V)))
            throw "the text's placeholders do not match the values given";
    }
    const char* text() const noexcept { return text_; }

private:
    const char* text_;
};

// f"..." with each `{}` taking the next value as {value} does (an exact str as it is, anything
// else through format(value, "")), and `{:spec}` as {value:spec}:
//   fstring("Reconnecting in {:.1f}s (attempt {})...", delay, attempt)
//       ==  f"Reconnecting in {delay:.1f}s (attempt {attempt})..."
template <class... V>
Ref fstring(FText<std::type_identity_t<V>...> text, const V&... values) {
    const std::array<PyObject*, sizeof...(V) + 1> pointers{raw(values)..., nullptr};
    return detail::format_text(text.text(), pointers.data(), sizeof...(V));
}

}  // namespace pyglue
