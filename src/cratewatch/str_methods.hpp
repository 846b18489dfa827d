// The methods of the client whose parameters after self are all typed `str` (nearly all of them):
// binding and checking a call once, for every such method.
#pragma once
#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

namespace cratewatch {

// The parameters of one method: its qualname (the argument errors name it), the parameter names in
// order and how many are required. The optional ones are `Optional[str] = None`: checked when given
// (None passes), handed to the body as empty when not.
template <size_t N>
struct StrParams {
    const char* qualname;
    std::array<const char*, N> names;
    size_t required;
};

// Binds the arguments of a call (self at args[0]) and checks them in parameter order.
template <size_t N>
std::array<PyObject*, N> bind_str_args(const StrParams<N>& params, PyObject* const* args, size_t nargs,
                                       PyObject* kwnames) {
    std::array<PyObject*, N> bound =
        pyglue::bind<N>(params.qualname, params.names, params.required, args + 1, nargs - 1, kwnames);
    for (size_t i = 0; i != N; ++i) {
        if (i < params.required) pyglue::expect_str(bound[i], params.names[i]);
        else if (bound[i]) pyglue::expect_str(bound[i], params.names[i], true);
    }
    return bound;
}

// The part of a qualname after its last dot: "Class.method" -> "method", inside the same literal.
constexpr const char* unqualified(const char* qualname) {
    const char* name = qualname;
    for (const char* c = qualname; *c; ++c)
        if (*c == '.') name = c + 1;
    return name;
}

// A coroutine method: the arguments are checked when it is called, before the coroutine object
// exists; that object runs Body(module, self, arguments...) and carries the method's names.
template <const auto& Params, auto Body>
PyObject* str_coroutine_method(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto bound = bind_str_args(Params, args, nargs, kwnames);
        return std::apply(
            [&](auto... arg) {
                using pyglue::Ref;
                pyglue::Coro body = Body(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(arg)...);
                return pyglue::wrap_coroutine(module, std::move(body), unqualified(Params.qualname), Params.qualname);
            },
            bound);
    });
}

// A plain method: Body(module, self, arguments...) with the checked arguments, its result returned.
template <const auto& Params, auto Body>
PyObject* str_method(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto bound = bind_str_args(Params, args, nargs, kwnames);
        return std::apply([&](auto... arg) -> pyglue::Ref { return Body(module, args[0], arg...); }, bound);
    });
}

}  // namespace cratewatch
