// The versions document of a package's JSON API: the body decoded for the keys of "releases" only.
//
// aiohttp keeps its own handling of the body (the content-type check, the strip, the decoding);
// the decoder it is handed makes {"releases": {version: None, ...}} from the keys scan_releases()
// found, or asks the exact decoder wherever the scan is unsure. A large body is scanned on the
// scan thread while aiohttp checks, strips and decodes it: the scan's answer is used only for the
// very text that reaches the decoder. That text is known to be the body's UTF-8 decoding when
// aiohttp's own get_encoding() will surely answer "utf-8"; otherwise it is compared with the body.
#include "versions_document.hpp"

#include "cratewatch/ascii.hpp"
#include "cratewatch/originals.hpp"
#include "pyglue/call.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/json_originals.hpp"
#include "scan_thread.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace cratewatch::document {

using pyglue::Ref;

namespace {

// {"releases": {key: None, ...}} for the keys a scan found, or null when a key is not valid UTF-8
// or repeats (json.loads keeps the first position and the last value: the exact decoder handles that).
Ref releases_document(const std::vector<std::string>& keys) {
    Ref releases = pyglue::new_dict();
    for (const std::string& text : keys) {
        Ref key = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        if (!key) {
            PyErr_Clear();
            return Ref();
        }
        pyglue::check_int(PyDict_SetItem(releases.get(), key.get(), Py_None));
    }
    if (static_cast<size_t>(PyDict_GET_SIZE(releases.get())) != keys.size()) return Ref();
    Ref document = pyglue::new_dict();
    pyglue::dict_set(document.get(), "releases", releases);
    return document;
}

// What json.loads(text) gives a version query, from what the scan found in that text.
Ref answer(PyObject* exact_loads, PyObject* text, const ReleaseKeys& scanned) {
    if (scanned.outcome == ReleaseKeys::absent) return pyglue::new_dict();
    if (scanned.outcome == ReleaseKeys::found) {
        if (Ref document = releases_document(scanned.keys)) return document;
    }
    return pyglue::call(exact_loads, text);
}

// The UTF-8 form of a str the scan can vouch for, or nullopt (the exact decoder's business).
std::optional<std::string_view> utf8_text(PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return std::nullopt;
    if (PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);  // fails on lone surrogates
    if (!utf8) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(utf8, static_cast<size_t>(size));
}

// The decoder's work when no scan of this text is under way: a large text goes to the scan thread,
// a small one is scanned here.
Ref decode(PyObject* exact_loads, PyObject* text) {
    std::optional<std::string_view> utf8 = utf8_text(text);
    if (!utf8) return pyglue::call(exact_loads, text);
    return answer(exact_loads, text, scan_owned_text(Ref::borrow(text), utf8->data(), utf8->size()));
}

// Whether `text` is exactly the bytes the ticket's scan reads. An ASCII str holds them as they are;
// another is compared in UTF-8 (an encoding other than UTF-8 gives other bytes).
bool is_scanned_text(PyObject* text, const Ticket& ticket) {
    if (!PyUnicode_CheckExact(text)) return false;
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        return static_cast<size_t>(PyUnicode_GET_LENGTH(text)) == ticket.size() &&
               std::memcmp(PyUnicode_DATA(text), ticket.text(), ticket.size()) == 0;
    }
    std::optional<std::string_view> utf8 = utf8_text(text);
    return utf8 && *utf8 == std::string_view(ticket.text(), ticket.size());
}

// Whether `text`, which json() decoded from the scanned bytes as UTF-8, can be what it must be: the
// decoder sees nothing else, so an exact str of the right length.
bool is_decoded_text(PyObject* text, const Ticket& ticket) {
    if (!PyUnicode_CheckExact(text)) return false;
    auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    return PyUnicode_IS_COMPACT_ASCII(text) ? length == ticket.size() : length < ticket.size();
}

PyObject* loads_call(PyObject* exact_loads, PyObject* text) noexcept {
    return pyglue::guard([&] { return decode(exact_loads, text); });
}

PyMethodDef loads_def{"loads", loads_call, METH_O, "Decode a package's JSON API document for its release keys."};

// The native decoder alone, falling back on `exact_loads`.
Ref releases_loads(PyObject* exact_loads) { return pyglue::check(PyCFunction_New(&loads_def, exact_loads)); }

// The decoder of one overlapped query: the exact decoder and the scan of the body under way.
struct Overlap {
    Ref exact_loads;
    bool decoded_as_utf8 = false;  // json() decodes the body it reads as UTF-8 (see decodes_as_utf8)
    std::optional<Ticket> ticket;

    bool is_scanned(PyObject* text) const {
        return decoded_as_utf8 ? is_decoded_text(text, *ticket) : is_scanned_text(text, *ticket);
    }

    Ref loads(PyObject* text) {
        if (!ticket || !is_scanned(text)) {
            ticket.reset();  // a scan of other bytes: taken back, or over, before this text is scanned
            return decode(exact_loads.get(), text);
        }
        std::optional<ReleaseKeys> scanned = ticket->take();
        if (!scanned) return decode(exact_loads.get(), text);
        return answer(exact_loads.get(), text, *scanned);
    }
};

constexpr const char* overlap_capsule = "cratewatch.document.Overlap";

PyObject* overlapped_loads_call(PyObject* capsule, PyObject* text) noexcept {
    return pyglue::guard([&] {
        auto* overlap = static_cast<Overlap*>(PyCapsule_GetPointer(capsule, overlap_capsule));
        return overlap->loads(text);
    });
}

PyMethodDef overlapped_loads_def{"loads", overlapped_loads_call, METH_O,
                                 "Decode a package's JSON API document for its release keys."};

void free_overlap(PyObject* capsule) noexcept {
    delete static_cast<Overlap*>(PyCapsule_GetPointer(capsule, overlap_capsule));
}

// Ends the query's scan when the query ends, however it ends (an error, cancellation): the body it
// reads is held until then.
struct ScanEnd {
    Overlap* overlap;
    ~ScanEnd() { overlap->ticket.reset(); }
};

bool decodes_as_utf8(const Ref& response);  // below

// `response.read()` first, as json() would do it; the body's scan starts on the scan thread; then
// `response.json(loads=...)` finds the body read and decodes it with aiohttp's own steps.
pyglue::Coro overlapped_json(Ref response, Ref json, Ref read, Ref exact_loads) {
    Ref body = co_await pyglue::call(read);
    std::unique_ptr<Overlap> owned(new Overlap{std::move(exact_loads), false, std::nullopt});
    Overlap* overlap = owned.get();
    Ref capsule = pyglue::check(PyCapsule_New(overlap, overlap_capsule, free_overlap));
    owned.release();
    ScanEnd scan_end{overlap};
    if (PyBytes_CheckExact(body.get())) {
        // bytes.strip(): ASCII whitespace off both ends, the text aiohttp decodes.
        const char* text = PyBytes_AS_STRING(body.get());
        const char* end = text + PyBytes_GET_SIZE(body.get());
        auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (text < end && space(*text)) ++text;
        while (end > text && space(end[-1])) --end;
        if (static_cast<size_t>(end - text) >= large_text) {
            overlap->ticket.emplace(body, text, static_cast<size_t>(end - text));
            if (overlap->ticket->started()) {
                overlap->decoded_as_utf8 = decodes_as_utf8(response);
            } else {
                overlap->ticket.reset();
            }
        }
    }
    Ref loads = pyglue::check(PyCFunction_New(&overlapped_loads_def, capsule.get()));
    co_return co_await pyglue::call(json, pyglue::kw("loads", loads));
}

// The bound method `name` of a real ClientResponse, when it is aiohttp's own function `original`, or null.
Ref library_method(const Ref& response, pyglue::Name name, const pyglue::Original& original) {
    Ref method = pyglue::getattr(response, name);
    return original.is_bound_to(method.get(), response.get()) ? method : Ref();
}

// Whether `value` is the str `lower` (lower-case ASCII) but for the case of its ASCII letters.
bool is_ascii_ignoring_case(PyObject* value, std::string_view lower) {
    if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_COMPACT_ASCII(value) ||
        static_cast<size_t>(PyUnicode_GET_LENGTH(value)) != lower.size())
        return false;
    const auto* chars = static_cast<const char*>(PyUnicode_DATA(value));
    return std::equal(lower.begin(), lower.end(), chars, [](char want, char c) { return want == ascii_lower(c); });
}

// The default of json()'s keyword `name` right now (borrowed), or null, with an error set when the
// lookup failed: a changed default is the one json() uses.
PyObject* json_default(pyglue::Name name) {
    PyObject* defaults = PyFunction_GetKwDefaults(originals::get().response_json.get());  // borrowed
    return defaults ? PyDict_GetItemWithError(defaults, pyglue::interned(name)) : nullptr;
}

// Whether json(loads=...) on this real response surely decodes its body as UTF-8: its `encoding`
// still defaults to None, and aiohttp's own get_encoding(), reading the header through aiohttp's own
// objects, finds a Content-Type of exactly "application/json" (no charset), for which it answers
// "utf-8". Anything else is left to the comparison of the decoded text with the body.
bool decodes_as_utf8(const Ref& response) {
    const originals::Originals& real = originals::get();
    if (json_default("encoding") != Py_None || !originals::encoding_lookup_is_real()) {
        PyErr_Clear();
        return false;
    }
    try {
        if (!library_method(response, "get_encoding", real.response_get_encoding)) return false;
        Ref headers = pyglue::getattr(response, "headers");
        Ref value = pyglue::call_method(headers, "get", real.content_type.get(), pyglue::str(""));
        return is_ascii_ignoring_case(value.get(), "application/json");
    } catch (pyglue::Error&) {  // json() meets the same trouble and reports it as it does
        return false;
    }
}

// Whether `response` is a real ClientResponse of the module's aiohttp.
bool real_response(PyObject* module, const Ref& response) {
    const originals::Originals& real = originals::get();
    if (!real.client_response ||
        !Py_IS_TYPE(response.get(), reinterpret_cast<PyTypeObject*>(real.client_response.get())))
        return false;
    Ref aiohttp = pyglue::global(module, "aiohttp");
    return real.client_response.is(pyglue::try_getattr(aiohttp.get(), "ClientResponse").get());
}

}  // namespace

Ref read_versions_document(PyObject* module, const Ref& response) {
    Ref json =
        real_response(module, response) ? library_method(response, "json", originals::get().response_json) : Ref();
    if (!json) return pyglue::call_method(response, "json");
    PyObject* exact_loads = json_default("loads");  // the decoder aiohttp would use
    if (!exact_loads) {
        if (PyErr_Occurred()) pyglue::raise_current();
        return pyglue::call(json);
    }
    // The native decoder stands in for json.loads as the library runs it: anything else decodes as it is.
    if (!pyglue::json_originals::plain_scanner(exact_loads)) return pyglue::call(json);
    Ref read = library_method(response, "read", originals::get().response_read);
    if (!read) return pyglue::call(json, pyglue::kw("loads", releases_loads(exact_loads)));
    return pyglue::wrap_coroutine(module, overlapped_json(response, json, read, Ref::borrow(exact_loads)), "json",
                                  "ClientResponse.json");
}

}  // namespace cratewatch::document
