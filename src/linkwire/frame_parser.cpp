// The parsing of inbound frames: json.loads, straight to json's own scanner while json is untouched.
#include "frame_parser.hpp"

#include "pyglue/call.hpp"

#include <string_view>

namespace linkwire {

namespace {

using pyglue::Ref;

// What json.loads(text) runs through for a str without keyword arguments. Strong references held for
// the life of the process, like the interned names (the module refuses subinterpreters); taken on
// the first frame parsed.
struct JsonParts {
    PyObject* json = nullptr;   // the module
    PyObject* loads = nullptr;  // json.loads, with its code and keyword defaults
    PyObject* loads_code = nullptr;
    PyObject* loads_kwdefaults = nullptr;
    PyObject* decoder = nullptr;       // json._default_decoder
    PyObject* decoder_type = nullptr;  // its class, JSONDecoder
    PyObject* decode = nullptr;        // JSONDecoder.decode and raw_decode, with their code and defaults
    PyObject* decode_code = nullptr;
    PyObject* decode_defaults = nullptr;
    PyObject* raw_decode = nullptr;
    PyObject* raw_decode_code = nullptr;
    PyObject* scanner = nullptr;  // the decoder's scan_once
};

JsonParts remembered;

void keep(PyObject*& slot, PyObject* value) { Py_XSETREF(slot, Py_XNewRef(value)); }

void forget() {
    for (PyObject** slot :
         {&remembered.json, &remembered.loads, &remembered.loads_code, &remembered.loads_kwdefaults,
          &remembered.decoder, &remembered.decoder_type, &remembered.decode, &remembered.decode_code,
          &remembered.decode_defaults, &remembered.raw_decode, &remembered.raw_decode_code, &remembered.scanner}) {
        Py_CLEAR(*slot);
    }
}

// A function written in Python in the json package.
bool is_json_function(const Ref& f) {
    if (!f || !PyFunction_Check(f.get())) return false;
    PyObject* module = PyFunction_GET_MODULE(f.get());
    if (!module || !PyUnicode_Check(module)) return false;
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(module, &size);
    if (!name) {
        PyErr_Clear();
        return false;
    }
    std::string_view view(name, static_cast<size_t>(size));
    return view == "json" || view.starts_with("json.");
}

// The decoder's own attribute `name` (its instance dict), or an empty Ref.
Ref own_attribute(PyObject* obj, pyglue::Name name, bool* ok) {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) {
        PyErr_Clear();
        *ok = false;
        return {};
    }
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict, pyglue::interned(name), &value) < 0) {
        PyErr_Clear();
        *ok = false;
    }
    Py_DECREF(dict);
    return Ref::steal(value);
}

// Whether `json` and everything json.loads(text) would use are still what was remembered.
bool json_untouched(PyObject* json) {
    if (!remembered.json || json != remembered.json) return false;
    Ref loads = pyglue::try_getattr(json, "loads");
    if (loads.get() != remembered.loads || PyFunction_GET_CODE(loads.get()) != remembered.loads_code ||
        PyFunction_GET_KW_DEFAULTS(loads.get()) != remembered.loads_kwdefaults) {
        return false;
    }
    Ref decoder = pyglue::try_getattr(json, "_default_decoder");
    if (decoder.get() != remembered.decoder ||
        reinterpret_cast<PyObject*>(Py_TYPE(decoder.get())) != remembered.decoder_type) {
        return false;
    }
    Ref decode = pyglue::try_getattr(remembered.decoder_type, "decode");
    Ref raw_decode = pyglue::try_getattr(remembered.decoder_type, "raw_decode");
    if (decode.get() != remembered.decode || PyFunction_GET_CODE(decode.get()) != remembered.decode_code ||
        PyFunction_GET_DEFAULTS(decode.get()) != remembered.decode_defaults ||
        raw_decode.get() != remembered.raw_decode ||
        PyFunction_GET_CODE(raw_decode.get()) != remembered.raw_decode_code) {
        return false;
    }
    bool ok = true;
    Ref scanner = own_attribute(decoder.get(), "scan_once", &ok);
    Ref own_decode = own_attribute(decoder.get(), "decode", &ok);
    Ref own_raw_decode = own_attribute(decoder.get(), "raw_decode", &ok);
    return ok && scanner.get() == remembered.scanner && !own_decode && !own_raw_decode;
}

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
Ref scan_whole(PyObject* text) {
    if (PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return {};
    Ref start = pyglue::check(PyLong_FromSsize_t(skip_space(text, 0)));
    PyObject* args[] = {text, start.get()};
    PyObject* scanned = PyObject_Vectorcall(remembered.scanner, args, 2, nullptr);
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

void remember_json(PyObject* module) {
    forget();
    try {
        Ref json = pyglue::global(module, "json");
        Ref loads = pyglue::try_getattr(json.get(), "loads");
        Ref decoder = pyglue::try_getattr(json.get(), "_default_decoder");
        if (!decoder || !is_json_function(loads)) return;
        PyObject* decoder_type = reinterpret_cast<PyObject*>(Py_TYPE(decoder.get()));
        Ref decode = pyglue::try_getattr(decoder_type, "decode");
        Ref raw_decode = pyglue::try_getattr(decoder_type, "raw_decode");
        bool ok = true;
        Ref scanner = own_attribute(decoder.get(), "scan_once", &ok);
        if (!ok || !scanner || !is_json_function(decode) || !is_json_function(raw_decode)) {
            return;
        }
        keep(remembered.json, json.get());
        keep(remembered.loads, loads.get());
        keep(remembered.loads_code, PyFunction_GET_CODE(loads.get()));
        keep(remembered.loads_kwdefaults, PyFunction_GET_KW_DEFAULTS(loads.get()));
        keep(remembered.decoder, decoder.get());
        keep(remembered.decoder_type, decoder_type);
        keep(remembered.decode, decode.get());
        keep(remembered.decode_code, PyFunction_GET_CODE(decode.get()));
        keep(remembered.decode_defaults, PyFunction_GET_DEFAULTS(decode.get()));
        keep(remembered.raw_decode, raw_decode.get());
        keep(remembered.raw_decode_code, PyFunction_GET_CODE(raw_decode.get()));
        keep(remembered.scanner, scanner.get());
    } catch (pyglue::Error&) {
        forget();  // json without the parts loads uses: every frame goes through json.loads
    }
}

Ref parse_frame(PyObject* module, PyObject* raw_message) {
    // Remembered on the first frame rather than at import, which does not need it; again on later
    // frames while json does not look like the library's (a test may have replaced part of it).
    if (!remembered.json) remember_json(module);
    Ref json = pyglue::global(module, "json");
    if (json_untouched(json.get())) {
        if (Ref document = scan_whole(raw_message)) return document;
    }
    return pyglue::call_method(json, "loads", raw_message);
}

}  // namespace linkwire
