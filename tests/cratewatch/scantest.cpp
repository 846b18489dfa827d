// _scantest: the release-key scan of the index documents, called directly with chunks of any size,
// by one thread or two.
#include "cratewatch/releases_scan.hpp"
#include "pyglue/call.hpp"
#include "pyglue/module.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace scantest {

using cratewatch::releases_scan::ReleaseKeys;
using pyglue::Ref;

namespace {

// Collects the keys a scan hands over, in the order they come.
class Collected final : public cratewatch::releases_scan::KeySink {
public:
    void take(std::vector<std::string>& found) override { keys.insert(keys.end(), found.begin(), found.end()); }
    std::vector<std::string> keys;
};

using cratewatch::releases_scan::Scan;

// Takes the scan's steps until it is finished, waiting out those of the other thread.
void run_steps(Scan& scan) {
    for (;;) {
        unsigned seen = scan.progress();
        Scan::Turn turn = scan.step();
        if (turn == Scan::finished) return;
        if (turn == Scan::blocked) {
            while (scan.progress() == seen) std::this_thread::yield();
        }
    }
}

// The keys handed over, then those of the answer: all keys of "releases", in document order.
ReleaseKeys scan_on(const std::string& text, size_t size, size_t chunk_size, int threads) {
    Collected sink;
    Scan scan(text.data(), size, chunk_size, &sink);
    Py_BEGIN_ALLOW_THREADS {
        std::optional<std::thread> second;
        if (threads > 1) second.emplace([&] { run_steps(scan); });
        run_steps(scan);
        if (second) second->join();
    }
    Py_END_ALLOW_THREADS ReleaseKeys found = scan.result();
    found.keys.insert(found.keys.begin(), sink.keys.begin(), sink.keys.end());
    return found;
}

// scan(text: bytes, chunk_size: int, padding: bytes, threads: int = 1) -> (outcome, keys): the scan of
// `text` followed by its padding bytes filled with `padding` repeated, in chunks of at most chunk_size
// bytes, taken by one thread or by two at once; the keys are those handed over chunk by chunk and
// those of the answer.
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
        for (size_t i = 0; i < cratewatch::releases_scan::padding; ++i) text += fill[i % fill_size];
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
