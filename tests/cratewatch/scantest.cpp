// _scantest: the release-key scan of the index documents, called directly with chunks of any size,
// on one thread or on several at once.
#include "cratewatch/document/grammar_walk.hpp"
#include "pyglue/call.hpp"
#include "pyglue/module.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace scantest {

using cratewatch::document::ReleaseKeys;
using pyglue::Ref;

namespace {

// The scan of `text` by `threads` threads at once, each on its own (each keeps its own index): the
// first thread's answer, or an unsure one when the answers differ.
ReleaseKeys scan_on(const std::string& text, size_t size, size_t chunk_size, int threads) {
    std::vector<ReleaseKeys> answers(static_cast<size_t>(std::max(threads, 1)));
    Py_BEGIN_ALLOW_THREADS {
        std::vector<std::thread> others;
        for (size_t t = 1; t < answers.size(); ++t)
            others.emplace_back(
                [&, t] { answers[t] = cratewatch::document::scan_releases(text.data(), size, chunk_size); });
        answers[0] = cratewatch::document::scan_releases(text.data(), size, chunk_size);
        for (std::thread& other : others) other.join();
    }
    Py_END_ALLOW_THREADS for (const ReleaseKeys& answer : answers) if (answer.outcome != answers[0].outcome ||
                                                                       answer.keys != answers[0].keys) return {};
    return std::move(answers[0]);
}

// scan(text: bytes, chunk_size: int, padding: bytes, threads: int = 1) -> (outcome, keys): the scan of
// `text` followed by its padding bytes filled with `padding` repeated, in chunks of at most chunk_size
// bytes, by as many threads at once, each scanning the whole text.
PyObject* scan(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return pyglue::guard([&] {
        char* data = nullptr;
        Py_ssize_t size = 0;
        char* fill = nullptr;
        Py_ssize_t fill_size = 0;
        if (nargs != 3 && nargs != 4)
            pyglue::raise_format(PyExc_TypeError, "scan(text, chunk_size, padding, threads=1) takes 3 or 4 arguments");
        pyglue::check_int(PyBytes_AsStringAndSize(args[0], &data, &size));
        pyglue::check_int(PyBytes_AsStringAndSize(args[2], &fill, &fill_size));
        if (fill_size == 0) pyglue::raise_format(PyExc_ValueError, "padding is empty");
        size_t chunk_size = PyLong_AsSize_t(args[1]);
        int threads = nargs == 4 ? PyLong_AsInt(args[3]) : 1;
        if (PyErr_Occurred()) pyglue::raise_current();
        std::string text(data, static_cast<size_t>(size));
        for (size_t i = 0; i < cratewatch::document::padding; ++i) text += fill[i % fill_size];
        ReleaseKeys found = scan_on(text, static_cast<size_t>(size), chunk_size, threads);
        static const char* const outcomes[] = {"found", "absent", "unsure"};
        Ref keys = pyglue::new_list();
        if (found.outcome == ReleaseKeys::found) {
            for (const std::string& key : found.keys) {
                Ref item =
                    pyglue::check(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict"));
                pyglue::check_int(PyList_Append(keys.get(), item.get()));
            }
        }
        return pyglue::check(Py_BuildValue("(sO)", outcomes[found.outcome], keys.get()));
    });
}

PyMethodDef functions[] = {
    {"scan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan)), METH_FASTCALL,
     "scan(text, chunk_size, padding, threads=1) -> (outcome, keys)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void fill_namespace(PyObject*) {}

PyModuleDef definition = pyglue::Module<fill_namespace>::definition(
    "_scantest", "Test-only module calling the release-key scan with chunks of any size.", functions);

}  // namespace scantest

PyMODINIT_FUNC PyInit__scantest() { return PyModuleDef_Init(&scantest::definition); }
