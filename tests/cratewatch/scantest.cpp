// _scantest: the release-key scan of the index documents, called directly with chunks of any size.
#include "cratewatch/releases_scan.hpp"
#include "pyglue/call.hpp"
#include "pyglue/module.hpp"

#include <cstring>
#include <string>

namespace scantest {

using cratewatch::releases_scan::ReleaseKeys;
using pyglue::Ref;

namespace {

// scan(text: bytes, chunk_size: int, padding: bytes) -> (outcome, keys): the scan of `text` followed by
// its padding bytes filled with `padding` repeated, in chunks of at most chunk_size bytes.
PyObject* scan(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return pyglue::guard([&] {
        char* data = nullptr;
        Py_ssize_t size = 0;
        char* fill = nullptr;
        Py_ssize_t fill_size = 0;
        if (nargs != 3) pyglue::raise_format(PyExc_TypeError, "scan(text, chunk_size, padding) takes 3 arguments");
        pyglue::check_int(PyBytes_AsStringAndSize(args[0], &data, &size));
        pyglue::check_int(PyBytes_AsStringAndSize(args[2], &fill, &fill_size));
        if (fill_size == 0) pyglue::raise_format(PyExc_ValueError, "padding is empty");
        size_t chunk_size = PyLong_AsSize_t(args[1]);
        if (PyErr_Occurred()) pyglue::raise_current();
        std::string text(data, static_cast<size_t>(size));
        for (size_t i = 0; i < cratewatch::releases_scan::padding; ++i) text += fill[i % fill_size];
        ReleaseKeys found =
            cratewatch::releases_scan::scan_releases(text.data(), static_cast<size_t>(size), chunk_size);
        static const char* const outcomes[] = {"found", "absent", "unsure"};
        Ref keys = pyglue::new_list();
        for (const std::string& key : found.keys) {
            Ref item = pyglue::check(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict"));
            pyglue::check_int(PyList_Append(keys.get(), item.get()));
        }
        return pyglue::check(Py_BuildValue("(sO)", outcomes[found.outcome], keys.get()));
    });
}

PyMethodDef functions[] = {
    {"scan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan)), METH_FASTCALL,
     "scan(text, chunk_size, padding) -> (outcome, keys)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void fill_namespace(PyObject*) {}

PyModuleDef definition = pyglue::Module<fill_namespace>::definition(
    "_scantest", "Test-only module calling the release-key scan with chunks of any size.", functions);

}  // namespace scantest

PyMODINIT_FUNC PyInit__scantest() { return PyModuleDef_Init(&scantest::definition); }
