// Python's iteration and containers as the code that uses them reads: for-loops, next(), append, add, the keys as a list.
#pragma once
#include "call.hpp"

namespace pyglue {

// iter(iterable)
inline Ref iterate(PyObject* iterable) { return check(PyObject_GetIter(iterable)); }
inline Ref iterate(const Ref& iterable) { return iterate(iterable.get()); }

// The next item of an iterator, or an empty Ref at its end; raises what the iterator raised.
inline Ref next_item(const Ref& iterator) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item && PyErr_Occurred()) raise_current();
    return item;
}

// `for x in iterable: f(x)`
template <class F>
void for_each(const Ref& iterable, F&& f) {
    Ref it = iterate(iterable);
    while (Ref x = next_item(it)) f(x);
}

// list.append(item) and set.add(item), for an exact list or set.
inline void append(const Ref& list, PyObject* item) { check_int(PyList_Append(list.get(), item)); }
inline void append(const Ref& list, const Ref& item) { append(list, item.get()); }
inline void add(const Ref& set, PyObject* item) { check_int(PySet_Add(set.get(), item)); }
inline void add(const Ref& set, const Ref& item) { add(set, item.get()); }

// list(iterable), and list(mapping.keys())
inline Ref list_of(const Ref& iterable) { return check(PySequence_List(iterable.get())); }
inline Ref key_list(const Ref& mapping) { return list_of(call_method(mapping, "keys")); }

}  // namespace pyglue
