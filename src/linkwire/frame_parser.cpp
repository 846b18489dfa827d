// The parsing of inbound frames: json.loads, straight to json's own scanner while json is the library's own.
#include "frame_parser.hpp"

#include "pyglue/call.hpp"
#include "pyglue/json_originals.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;

// JSON's whitespace, as json.decoder's WHITESPACE pattern takes it.
bool json_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Py_ssize_t skip_space(PyObject* text, Py_ssize_t at) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    while (at < size && json_space(PyUnicode_READ(kind, data, at))) ++at;
    return at;
}

// What decode() returns for a document the scanner takes whole; an empty Ref for anything else.
// Only Exception subclasses mean "not clean"; KeyboardInterrupt and the like propagate.
Ref scan_whole(PyObject* scanner, PyObject* text) {
    if (PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return {};
    Ref start = pyglue::check(PyLong_FromSsize_t(skip_space(text, 0)));
    PyObject* args[] = {text, start.get()};
    PyObject* scanned = PyObject_Vectorcall(scanner, args, 2, nullptr);
    if (!scanned) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::raise_current();
        PyErr_Clear();
        return {};
    }
    Ref result = Ref::steal(scanned);
    if (!PyTuple_CheckExact(scanned) || PyTuple_GET_SIZE(scanned) != 2) return {};
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(scanned, 1));
    if (end == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return {};
    }
    if (skip_space(text, end) != PyUnicode_GET_LENGTH(text)) return {};
    return Ref::borrow(PyTuple_GET_ITEM(scanned, 0));
}

}  // namespace

Ref parse_frame(PyObject* module, PyObject* raw_message) {
    Ref loads = pyglue::getattr(pyglue::global(module, "json"), "loads");
    if (PyObject* scanner = pyglue::json_originals::plain_scanner(loads.get())) {
        if (Ref document = scan_whole(scanner, raw_message)) return document;
    }
    return pyglue::call(loads, raw_message);
}

}  // namespace linkwire
