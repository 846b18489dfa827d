// A method's parameters, declared once: binding a call to them, their type checks and conversions,
// with CPython's argument-error texts.
#pragma once
#include "call.hpp"

#include <array>
#include <cstddef>

namespace pyglue {

// How a parameter's annotation is enforced when the call is made.
enum class Kind : unsigned char {
    object,   // unannotated: anything
    str,      // exactly str ("Argument 'x' has incorrect type (expected str, got int)")
    dict,     // exactly dict
    list,     // exactly list
    integer,  // `int`: any number, converted with int()
    real,     // `float`: any real number, converted with float()
};

// One parameter after self:
//   Param::str("package_name")                 package_name: str
//   Param::str("index_url").or_none()          index_url: Optional[str] = None
//   Param::integer("port").with_default()      port: int = 8000 (the body supplies the default)
// A parameter left out reaches the body as not given (nullptr, or an empty Ref).
struct Param {
    const char* name;
    Kind kind = Kind::object;
    bool optional = false;  // may be left out
    bool none_ok = false;   // None passes the type check

    static constexpr Param object(const char* name) { return {name, Kind::object}; }
    static constexpr Param str(const char* name) { return {name, Kind::str}; }
    static constexpr Param dict(const char* name) { return {name, Kind::dict}; }
    static constexpr Param list(const char* name) { return {name, Kind::list}; }
    static constexpr Param integer(const char* name) { return {name, Kind::integer}; }
    static constexpr Param real(const char* name) { return {name, Kind::real}; }
    constexpr Param with_default() const { return {name, kind, true, none_ok}; }
    constexpr Param or_none() const { return {name, kind, true, true}; }
};

// The parameters of one method after self, required ones first.
template <size_t N>
struct Params {
    std::array<Param, N> list{};
    size_t required = 0;
};

template <class... P>
consteval Params<sizeof...(P)> params(P... p) {
    Params<sizeof...(P)> out{{p...}, 0};
    for (const Param& each : out.list) {
        if (each.optional) continue;
        if (out.required != static_cast<size_t>(&each - out.list.data()))
            throw "a required parameter follows an optional one";
        ++out.required;
    }
    return out;
}

// A method that takes nothing besides self.
inline constexpr Params<0> no_params{};

namespace detail {
// Binds vectorcall arguments (self removed) to the parameters, checks and converts them in
// parameter order; `out` gets each value, or stays empty when not given. Raises TypeError with
// the texts CPython gives for a function named `qualname`.
void bind_arguments(PyObject* qualname, const Param* params, size_t nparams, size_t required, PyObject* const* args,
                    size_t nargs, PyObject* kwnames, PyObject** given, Ref* out);
}  // namespace detail

template <size_t N>
std::array<Ref, N> bind(const Params<N>& p, PyObject* qualname, PyObject* const* args, size_t nargs,
                        PyObject* kwnames) {
    std::array<PyObject*, N + 1> given{};
    std::array<Ref, N> out;
    detail::bind_arguments(qualname, p.list.data(), N, p.required, args, nargs, kwnames, given.data(), out.data());
    return out;
}

// A value that must be exactly str, checked with the text of a typed parameter:
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void expect_str(PyObject* value, const char* name, bool none_ok = false);

// An enforced return annotation: exactly `type` or None, else TypeError "Expected %s, got %.200s".
Ref expect_return(Ref value, PyTypeObject* type, const char* type_name);

}  // namespace pyglue
