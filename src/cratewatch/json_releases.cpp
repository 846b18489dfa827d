// The versions part of a package's JSON API document, read with simdjson: the keys of "releases" only.
//
// A version query needs nothing of the document but the keys of "releases", yet the whole text must
// be valid JSON as json.loads accepts it, since an invalid document is a failed query. simdjson's
// DOM parser validates all of it (structure, strings, escapes, numbers) without making Python
// objects; only the keys are made into str. What simdjson accepts and json.loads refuses is caught
// before (a BOM, which simdjson skips) or cannot occur (its grammar is JSON's); what json.loads
// accepts and simdjson refuses (NaN, Infinity, big integers, lone surrogates, very deep nesting)
// goes to the exact decoder, as does every case where the result would depend on duplicate keys.
#include "json_releases.hpp"
#include "originals.hpp"
#include "pyglue/call.hpp"

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace cratewatch::json_releases {

using pyglue::Ref;

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// simdjson's DOM parser sizes its buffers to the largest document it has read and keeps them until
// it is destroyed: per byte of capacity, a padded copy of the text (1 byte), structural indexes (4),
// the tape (8) and the string buffer (5/3). The pages a parse touched stay resident: measured with
// documents shaped like the public index's, about 2.7 bytes of RSS per byte of document remain after
// the parse (11.5 MiB for a 4.4 MiB document, 80 MiB for a 28.7 MiB one), in 16 bytes of address
// space. One parser per thread is kept, so that the common large documents (3-4 MB for big
// projects) do not allocate and fault all of that in on every query, but only up to this capacity:
// it then holds at most about 22 MiB (measured after a 7.9 MiB document) for the life of the thread.
// A larger document gets a parser of its own, released when the call returns.
constexpr size_t kept_parser_capacity = 8u << 20;

// What the text holds for a version query: the "releases" object, none, or a reason to ask json.loads.
struct Releases {
    enum { found, absent, unsure } outcome;
    object releases;
};

Releases find_releases(const element& root) {
    object document;
    if (root.get_object().get(document)) return {Releases::unsure, {}};
    Releases result{Releases::absent, {}};
    for (auto field : document) {
        if (field.key != "releases") continue;
        if (result.outcome != Releases::absent) return {Releases::unsure, {}};  // the last one would win
        if (field.value.get_object().get(result.releases)) return {Releases::unsure, {}};
        result.outcome = Releases::found;
    }
    return result;
}

// {"releases": {key: None, ...}}, or an empty Ref when a key repeats (json.loads keeps the first
// position and the last value: the exact decoder handles that).
Ref versions_document(const object& releases) {
    Ref keys = pyglue::new_dict();
    for (auto field : releases) {
        Ref key =
            pyglue::check(PyUnicode_DecodeUTF8(field.key.data(), static_cast<Py_ssize_t>(field.key.size()), "strict"));
        Py_ssize_t before = PyDict_GET_SIZE(keys.get());
        pyglue::check_int(PyDict_SetItem(keys.get(), key.get(), Py_None));
        if (PyDict_GET_SIZE(keys.get()) == before) return Ref();
    }
    Ref document = pyglue::new_dict();
    pyglue::dict_set(document.get(), "releases", keys);
    return document;
}

Ref decode(PyObject* exact_loads, PyObject* text) {
    auto exact = [&] { return pyglue::call(exact_loads, text); };
    if (!PyUnicode_CheckExact(text)) return exact();
    if (PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return exact();
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);  // fails on lone surrogates
    if (!utf8) {
        PyErr_Clear();
        return exact();
    }
    // The kept parser's maximum capacity is the bound itself, so it cannot grow past it.
    thread_local simdjson::dom::parser kept(kept_parser_capacity);
    std::optional<simdjson::dom::parser> temporary;  // declared before `root`, which points into it
    simdjson::dom::parser& parser = static_cast<size_t>(size) <= kept_parser_capacity ? kept : temporary.emplace();
    element root;
    // The interpreter lock stays held: the parse takes about a millisecond for a large document,
    // and giving the lock away would let another thread keep it for a whole switch interval.
    if (parser.parse(utf8, static_cast<size_t>(size)).get(root) != simdjson::SUCCESS) return exact();
    Releases found = find_releases(root);
    if (found.outcome == Releases::absent) return pyglue::new_dict();
    if (found.outcome == Releases::unsure) return exact();
    Ref document = versions_document(found.releases);
    return document ? document : exact();
}

PyObject* loads_call(PyObject* exact_loads, PyObject* text) noexcept {
    return pyglue::guard([&] { return decode(exact_loads, text); });
}

PyMethodDef loads_def{"loads", loads_call, METH_O, "Decode a package's JSON API document for its release keys."};

// The bound `json` of a real ClientResponse of the module's aiohttp, aiohttp's own function, or null.
Ref aiohttp_json(PyObject* module, const Ref& response) {
    const originals::Originals& real = originals::get();
    if (!real.client_response || !Py_IS_TYPE(response.get(), reinterpret_cast<PyTypeObject*>(real.client_response)))
        return Ref();
    Ref aiohttp = pyglue::global(module, "aiohttp");
    PyObject* response_class = nullptr;
    if (PyObject_GetOptionalAttr(aiohttp.get(), pyglue::interned("ClientResponse"), &response_class) < 0) PyErr_Clear();
    Ref held = Ref::steal(response_class);
    if (response_class != real.client_response) return Ref();
    Ref json = pyglue::getattr(response, "json");
    if (!PyMethod_Check(json.get()) || PyMethod_GET_FUNCTION(json.get()) != real.response_json ||
        PyMethod_GET_SELF(json.get()) != response.get())
        return Ref();
    return json;
}

}  // namespace

Ref releases_loads(PyObject* exact_loads) { return pyglue::check(PyCFunction_New(&loads_def, exact_loads)); }

Ref read_versions_document(PyObject* module, const Ref& response) {
    Ref json = aiohttp_json(module, response);
    if (!json) return pyglue::call_method(response, "json");
    // The decoder aiohttp would use, read now, so that a changed default is still the one in charge.
    PyObject* defaults = PyFunction_GetKwDefaults(originals::get().response_json);  // borrowed
    PyObject* exact_loads = defaults ? PyDict_GetItemWithError(defaults, pyglue::interned("loads")) : nullptr;
    if (!exact_loads) {
        if (PyErr_Occurred()) pyglue::raise_current();
        return pyglue::call(json);
    }
    return pyglue::call(json, pyglue::kw("loads", releases_loads(exact_loads)));
}

}  // namespace cratewatch::json_releases
