// Texts built the way a Python f-string builds them: literal pieces as they are, objects through format().
#pragma once
#include "call.hpp"

#include <array>

namespace pyglue {

namespace detail {
inline Ref fstring_piece(const char* literal) { return str(literal); }
inline Ref fstring_piece(PyObject* obj) {
    // f"{s}" of an exact str is s itself; everything else goes through format(obj, "") like {obj} does.
    if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
    return format(obj, "");
}
inline Ref fstring_piece(const Ref& obj) { return fstring_piece(obj.get()); }
}  // namespace detail

//   fstring("API check failed for ", name, " at ", url, ": ", error)  ==  f"API check failed for {name} at {url}: {error}"
template <class... P>
Ref fstring(const P&... parts) {
    std::array<Ref, sizeof...(P)> pieces{detail::fstring_piece(parts)...};
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(sizeof...(P))));
    for (size_t i = 0; i < pieces.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pieces[i].release());
    Ref empty = check(PyUnicode_FromStringAndSize("", 0));
    return check(PyUnicode_Join(empty.get(), list.get()));
}

}  // namespace pyglue
