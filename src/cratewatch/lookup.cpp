// Repository lookup: the first configured index that holds a package, or one exact version of it.
#include "client.hpp"
#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/fstring.hpp"

#include <exception>
#include <optional>

namespace cratewatch {

using pyglue::Ref;

namespace {

void log_debug(const Ref& module, const Ref& text) {
    pyglue::call_method(pyglue::global(module.get(), "logger"), "debug", text);
}

// GET api_url on the shared session with a 10-second total timeout; the answer is
// `response.status == 200`. Only the status line matters: the body is never read.
pyglue::Coro api_answers_ok(Ref module, Ref self, Ref api_url) {
    Ref session = co_await pyglue::call_method(self, "_get_session");
    Ref aiohttp = pyglue::global(module.get(), "aiohttp");
    Ref timeout = pyglue::call(pyglue::getattr(aiohttp, "ClientTimeout"), pyglue::kw("total", pyglue::integer(10)));
    pyglue::AsyncWith request(pyglue::call_method(session, "get", api_url, pyglue::kw("timeout", timeout)));
    Ref response = co_await request.enter();
    Ref ok;
    std::exception_ptr failure;
    try {
        ok = pyglue::check(PyObject_RichCompare(pyglue::getattr(response, "status").get(), pyglue::integer(200).get(), Py_EQ));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await request.exit(failure);
    co_return ok ? std::move(ok) : pyglue::none();
}

// --- find_repo_for_package / find_repo_for_package_version -------------------------------------

// The per-index check of one lookup, through the instance so that overrides are obeyed.
Ref start_index_check(const Ref& self, const Ref& package_name, const Ref& version, const Ref& url) {
    if (version) return pyglue::call_method(self, "_package_version_exists_in_index", package_name, version, url);
    return pyglue::call_method(self, "_package_exists_in_index", package_name, url);
}

// `version` empty: the package-level lookup. Indexes are asked one at a time, primary first.
pyglue::Coro find_repo_body(Ref self, Ref package_name, Ref version) {
    Ref settings = pyglue::call_method(self, "_get_pip_settings");
    Ref index_urls = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("index_urls")));
    IndexSplit split = split_indexes(index_urls.get());

    if (pyglue::truthy(split.primary_url)) {
        Ref found = co_await start_index_check(self, package_name, version, split.primary_url);
        if (pyglue::truthy(found)) co_return pyglue::expect_return(split.primary_url, &PyUnicode_Type, "str");
    }

    Ref use_secondary = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("use_secondary_urls")));
    if (pyglue::truthy(use_secondary) && PyList_GET_SIZE(split.secondary_urls.get()) > 0) {
        Ref urls = pyglue::check(PyObject_GetIter(split.secondary_urls.get()));
        while (Ref url = Ref::steal(PyIter_Next(urls.get()))) {
            Ref found = co_await start_index_check(self, package_name, version, url);
            if (pyglue::truthy(found)) co_return pyglue::expect_return(url, &PyUnicode_Type, "str");
        }
        if (PyErr_Occurred()) pyglue::raise_current();
    }
    co_return pyglue::none();
}

PyObject* find_repo_for_package(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name] = pyglue::bind<1>("PackageIndexClient.find_repo_for_package", {"package_name"}, 1,
                                              args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        return pyglue::wrap_coroutine(
            module, find_repo_body(Ref::borrow(args[0]), Ref::borrow(package_name), Ref()),
            "find_repo_for_package", "PackageIndexClient.find_repo_for_package");
    });
}

PyObject* find_repo_for_package_version(PyObject* module, PyObject* const* args, size_t nargs,
                                        PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version] = pyglue::bind<2>("PackageIndexClient.find_repo_for_package_version",
                                                       {"package_name", "version"}, 2, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        return pyglue::wrap_coroutine(
            module, find_repo_body(Ref::borrow(args[0]), Ref::borrow(package_name), Ref::borrow(version)),
            "find_repo_for_package_version", "PackageIndexClient.find_repo_for_package_version");
    });
}

// --- _package_exists_in_index ------------------------------------------------------------------

// Runs on an executor thread: whether unearth lists at least one file of the package on the index.
// `bound` is the tuple (module, package_name, index_url).
PyObject* unearth_lists_package(PyObject* bound, PyObject*) noexcept {
    return pyglue::guard([&] {
        PyObject* module = PyTuple_GET_ITEM(bound, 0);
        PyObject* package_name = PyTuple_GET_ITEM(bound, 1);
        PyObject* index_url = PyTuple_GET_ITEM(bound, 2);
        Ref index_urls = pyglue::check(PyList_New(1));
        PyList_SET_ITEM(index_urls.get(), 0, Py_NewRef(index_url));
        Ref finder = pyglue::call(pyglue::global(module, "PackageFinder"), pyglue::kw("index_urls", index_urls));
        Ref packages = pyglue::call_method(finder, "find_all_packages", package_name);
        Ref iterator = pyglue::check(PyObject_GetIter(packages.get()));
        Ref first = Ref::steal(PyIter_Next(iterator.get()));
        if (!first && PyErr_Occurred()) pyglue::raise_current();
        return pyglue::boolean(static_cast<bool>(first));
    });
}

PyMethodDef unearth_lists_package_def = {
    "unearth_lists_package", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unearth_lists_package)),
    METH_NOARGS, nullptr};

// The unearth finder blocks while it talks to the index, so it runs on the loop's default
// executor rather than on the host's event loop thread.
pyglue::Coro unearth_package_check(Ref module, Ref package_name, Ref index_url) {
    Ref bound = pyglue::check(PyTuple_Pack(3, module.get(), package_name.get(), index_url.get()));
    Ref lists_package = pyglue::check(PyCFunction_NewEx(&unearth_lists_package_def, bound.get(), nullptr));
    Ref loop = pyglue::call_method(pyglue::global(module.get(), "asyncio"), "get_event_loop");
    co_return co_await pyglue::call_method(loop, "run_in_executor", Py_None, lists_package);
}

pyglue::Coro package_exists_body(Ref module, Ref self, Ref package_name, Ref index_url) {
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        Ref found;
        std::optional<pyglue::Error> failure;
        try {
            Ref api_url = package_api_url(module.get(), api_pattern.get(), package_name.get());
            found = co_await api_answers_ok(module, self, api_url);
        } catch (pyglue::Error& e) {
            failure = e;
        }
        if (failure) {
            log_debug(module, pyglue::fstring("API check failed for ", package_name, " at ", index_url, ": ",
                                              failure->exception()));
            co_return pyglue::boolean(false);
        }
        co_return found;
    }

    if (!pyglue::truthy(pyglue::global(module.get(), "UNEARTH_AVAILABLE"))) {
        log_debug(module, pyglue::fstring("No API pattern and unearth not available for ", index_url));
        co_return pyglue::boolean(false);
    }

    pyglue::Outcome outcome = co_await pyglue::try_await(unearth_package_check(module, package_name, index_url));
    if (!outcome) {
        log_debug(module, pyglue::fstring("Unearth check failed for ", package_name, " at ", index_url, ": ",
                                          outcome.error));
        co_return pyglue::boolean(false);
    }
    co_return outcome.value;
}

PyObject* package_exists_in_index(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, index_url] = pyglue::bind<2>("PackageIndexClient._package_exists_in_index",
                                                         {"package_name", "index_url"}, 2, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(index_url, "index_url");
        return pyglue::wrap_coroutine(module,
                                      package_exists_body(Ref::borrow(module), Ref::borrow(args[0]),
                                                          Ref::borrow(package_name), Ref::borrow(index_url)),
                                      "_package_exists_in_index", "PackageIndexClient._package_exists_in_index");
    });
}

// --- _package_version_exists_in_index ----------------------------------------------------------

pyglue::Coro unearth_version_check(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    Ref loop = pyglue::call_method(pyglue::global(module.get(), "asyncio"), "get_event_loop");
    Ref exists_via_unearth = pyglue::getattr(self, "_package_version_exists_via_unearth");
    co_return co_await pyglue::call_method(loop, "run_in_executor", Py_None, exists_via_unearth, package_name, version, index_url);
}

pyglue::Coro version_exists_body(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        Ref found;
        std::optional<pyglue::Error> failure;
        try {
            Ref api_url = version_api_url(api_pattern.get(), package_name.get(), version.get());
            found = co_await api_answers_ok(module, self, api_url);
        } catch (pyglue::Error& e) {
            failure = e;
        }
        if (failure) {
            log_debug(module, pyglue::fstring("API check failed for ", package_name, "==", version, " at ", index_url,
                                              ": ", failure->exception()));
            co_return pyglue::boolean(false);
        }
        co_return found;
    }

    if (!pyglue::truthy(pyglue::global(module.get(), "UNEARTH_AVAILABLE"))) co_return pyglue::boolean(false);

    pyglue::Outcome outcome =
        co_await pyglue::try_await(unearth_version_check(module, self, package_name, version, index_url));
    co_return outcome ? outcome.value : pyglue::boolean(false);
}

PyObject* package_version_exists_in_index(PyObject* module, PyObject* const* args, size_t nargs,
                                          PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version, index_url] =
            pyglue::bind<3>("PackageIndexClient._package_version_exists_in_index",
                            {"package_name", "version", "index_url"}, 3, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        pyglue::expect_str(index_url, "index_url");
        return pyglue::wrap_coroutine(
            module,
            version_exists_body(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(package_name),
                                Ref::borrow(version), Ref::borrow(index_url)),
            "_package_version_exists_in_index", "PackageIndexClient._package_version_exists_in_index");
    });
}

// --- _package_version_exists_via_unearth (executor thread) -------------------------------------

PyObject* package_version_exists_via_unearth(PyObject* module, PyObject* const* args, size_t nargs,
                                             PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [package_name, version, index_url] =
            pyglue::bind<3>("PackageIndexClient._package_version_exists_via_unearth",
                            {"package_name", "version", "index_url"}, 3, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(package_name, "package_name");
        pyglue::expect_str(version, "version");
        pyglue::expect_str(index_url, "index_url");
        try {
            Ref index_urls = pyglue::check(PyList_New(1));
            PyList_SET_ITEM(index_urls.get(), 0, Py_NewRef(index_url));
            Ref finder = pyglue::call(pyglue::global(module, "PackageFinder"), pyglue::kw("index_urls", index_urls));
            Ref pin = pyglue::fstring(package_name, "==", version);
            Ref result = pyglue::call_method(finder, "find_best_match", pin);
            return pyglue::boolean(!result.is_none() && !pyglue::getattr(result, "best").is_none());
        } catch (pyglue::Error&) {
            return pyglue::boolean(false);
        }
    });
}

}  // namespace

void add_lookup_methods(pyglue::ClassBuilder& cls) {
    cls.coroutine_method("find_repo_for_package", find_repo_for_package,
                         "PackageIndexClient.find_repo_for_package(self, str package_name: str) -> Optional[str]\n"
                         "\n"
                         "Find the first repository URL where package exists.");
    cls.coroutine_method("find_repo_for_package_version", find_repo_for_package_version,
                         "PackageIndexClient.find_repo_for_package_version(self, str package_name: str, "
                         "str version: str) -> Optional[str]\n"
                         "\n"
                         "Find the first repository URL with specific package version.");
    cls.coroutine_method("_package_exists_in_index", package_exists_in_index,
                         "PackageIndexClient._package_exists_in_index(self, str package_name: str, "
                         "str index_url: str) -> bool\n"
                         "\n"
                         "Check if package exists in an index.");
    cls.coroutine_method("_package_version_exists_in_index", package_version_exists_in_index,
                         "PackageIndexClient._package_version_exists_in_index(self, str package_name: str, "
                         "str version: str, str index_url: str) -> bool\n"
                         "\n"
                         "Check if specific package version exists in an index.");
    cls.method("_package_version_exists_via_unearth", package_version_exists_via_unearth,
               "PackageIndexClient._package_version_exists_via_unearth(self, str package_name: str, "
               "str version: str, str index_url: str) -> bool\n"
               "\n"
               "Check if package version exists using unearth.");
}

}  // namespace cratewatch
