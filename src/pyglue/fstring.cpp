// The f-string builder: literal pieces and formatted values written into one str.
#include "fstring.hpp"

#include <cstring>
#include <utility>

namespace pyglue {

namespace {

// PyUnicodeWriter, discarded unless finished.
class Writer {
public:
    Writer() : w_(PyUnicodeWriter_Create(0)) {
        if (!w_) raise_current();
    }
    ~Writer() {
        if (w_) PyUnicodeWriter_Discard(w_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void text(const char* s, size_t n) {
        if (n) check_int(PyUnicodeWriter_WriteUTF8(w_, s, static_cast<Py_ssize_t>(n)));
    }
    void value(PyObject* v, const char* spec, size_t spec_len) {
        // f"{s}" of an exact str is s itself; everything else goes through format(v, spec).
        if (spec_len == 0 && PyUnicode_CheckExact(v)) {
            check_int(PyUnicodeWriter_WriteStr(w_, v));
            return;
        }
        Ref spec_str = str(std::string_view(spec, spec_len));
        Ref formatted = check(PyObject_Format(v, spec_str.get()));
        check_int(PyUnicodeWriter_WriteStr(w_, formatted.get()));
    }
    Ref finish() { return check(PyUnicodeWriter_Finish(std::exchange(w_, nullptr))); }

private:
    PyUnicodeWriter* w_;
};

}  // namespace

namespace detail {

Ref format_text(const char* text, PyObject* const* values, size_t count) {
    Writer out;
    size_t next = 0;
    const char* literal = text;
    for (const char* c = text; *c; ++c) {
        if ((*c == '{' && c[1] == '{') || (*c == '}' && c[1] == '}')) {
            out.text(literal, static_cast<size_t>(c - literal) + 1);  // one brace of the pair
            literal = ++c + 1;
        } else if (*c == '{') {
            out.text(literal, static_cast<size_t>(c - literal));
            const char* spec = c[1] == ':' ? c + 2 : c + 1;
            const char* end = std::strchr(spec, '}');
            if (next == count) raise_format(PyExc_SystemError, "fstring: more placeholders than values");
            out.value(values[next++], spec, static_cast<size_t>(end - spec));
            c = end;
            literal = end + 1;
        }
    }
    out.text(literal, std::strlen(literal));
    return out.finish();
}

}  // namespace detail

}  // namespace pyglue
