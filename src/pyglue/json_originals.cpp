// json.loads(text) as the json library runs it with its default settings, and whether it still runs so.
#include "json_originals.hpp"

#include "call.hpp"
#include "imports.hpp"
#include "originals.hpp"

namespace pyglue::json_originals {

namespace {

Original loads_function;       // json.loads
Original decoder_class;        // json.decoder.JSONDecoder
Original decode_function;      // JSONDecoder.decode
Original raw_decode_function;  // JSONDecoder.raw_decode
Original scanner_class;        // _json.make_scanner, the C scanner's class
// The last scanner found to have the default settings. A C scanner's settings are read-only, so
// the same object (held here, so its address is not reused) needs no second look.
Kept checked_scanner;

// Whether every keyword default of json.loads is still None: loads(text) then uses the default decoder.
bool keyword_defaults_unset(PyObject* loads) {
    PyObject* defaults = PyFunction_GET_KW_DEFAULTS(loads);
    if (!defaults || !PyDict_CheckExact(defaults)) return false;
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(defaults, &at, &key, &value))
        if (value != Py_None) return false;
    return true;
}

// Whether the class's attribute `name` is `original`.
bool class_attribute_is(PyObject* cls, Name name, const Original& original) {
    return original.is(try_getattr(cls, name).get());
}

// Whether a C scanner was made with what a JSONDecoder() of no arguments gives it: no object hooks,
// float and int for numbers, and a dict's own lookup for NaN and the infinities.
bool default_settings(PyObject* scanner) {
    Ref constant = try_getattr(scanner, "parse_constant");
    bool dict_lookup =
        constant && PyCFunction_Check(constant.get()) && PyCFunction_GET_SELF(constant.get()) &&
        PyDict_CheckExact(PyCFunction_GET_SELF(constant.get())) &&
        std::string_view(reinterpret_cast<PyCFunctionObject*>(constant.get())->m_ml->ml_name) == "__getitem__";
    return dict_lookup && try_getattr(scanner, "object_hook").is_none() &&
           try_getattr(scanner, "object_pairs_hook").is_none() &&
           try_getattr(scanner, "parse_float").get() == reinterpret_cast<PyObject*>(&PyFloat_Type) &&
           try_getattr(scanner, "parse_int").get() == reinterpret_cast<PyObject*>(&PyLong_Type);
}

// The default decoder's scan_once, when nothing on the instance replaces what its class does.
PyObject* instance_scanner(PyObject* decoder) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(decoder, nullptr));
    if (!dict) {
        PyErr_Clear();
        return nullptr;
    }
    if (dict_entry(dict.get(), "decode") || dict_entry(dict.get(), "raw_decode")) return nullptr;
    return dict_entry(dict.get(), "scan_once");  // kept alive by the decoder's dict
}

}  // namespace

void capture(PyObject* json) {
    Ref loads = json ? try_getattr(json, "loads") : Ref();
    loads_function.capture(loads.get(), "json", "loads");
    Ref decoder = json ? try_getattr(json, "JSONDecoder") : Ref();
    decoder_class.capture(decoder.get(), "json.decoder", "JSONDecoder");
    Ref decode = decoder_class ? try_getattr(decoder_class.get(), "decode") : Ref();
    decode_function.capture(decode.get(), "json.decoder", "JSONDecoder.decode");
    Ref raw_decode = decoder_class ? try_getattr(decoder_class.get(), "raw_decode") : Ref();
    raw_decode_function.capture(raw_decode.get(), "json.decoder", "JSONDecoder.raw_decode");
    Ref c_json = loaded_module("_json");
    Ref make_scanner = c_json ? try_getattr(c_json.get(), "make_scanner") : Ref();
    scanner_class.capture(make_scanner.get(), "_json", "Scanner");
    checked_scanner.keep(nullptr);
}

PyObject* plain_scanner(PyObject* loads) {
    if (!loads_function.is(loads) || !keyword_defaults_unset(loads)) return nullptr;
    PyObject* decoder = dict_entry(PyFunction_GET_GLOBALS(loads), "_default_decoder");
    if (!decoder || reinterpret_cast<PyObject*>(Py_TYPE(decoder)) != decoder_class.get()) return nullptr;
    if (!class_attribute_is(decoder_class.get(), "decode", decode_function) ||
        !class_attribute_is(decoder_class.get(), "raw_decode", raw_decode_function))
        return nullptr;
    PyObject* scanner = instance_scanner(decoder);
    if (!scanner || reinterpret_cast<PyObject*>(Py_TYPE(scanner)) != scanner_class.get()) return nullptr;
    if (scanner != checked_scanner.get()) {
        if (!default_settings(scanner)) return nullptr;
        checked_scanner.keep(scanner);
    }
    return scanner;
}

}  // namespace pyglue::json_originals
