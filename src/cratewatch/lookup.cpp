// Repository lookup: the first configured index that holds a package, or one exact version of it.
#include "client.hpp"
#include "index_walk.hpp"
#include "json_api.hpp"
#include "pyglue/containers.hpp"
#include "unearth_query.hpp"

#include <exception>

namespace cratewatch {

using pyglue::Ref;

namespace {

// GET the API URL of the package (version empty) or of one version on the shared session with a
// 10-second total timeout; the answer is `response.status == 200`. Only the status line matters:
// the body is never read. The caller handles its failures, the URL's own included.
pyglue::Coro api_answers_ok(Ref module, Ref self, Ref package_name, Ref version, Ref api_pattern) {
    // An empty `version` Ref selects the package-level URL, whose "/{version}" segment is removed.
    // A failure while building the URL surfaces from this coroutine like a request failure.
    Ref api_url = version ? version_api_url(api_pattern.get(), package_name.get(), version.get())
                          : package_api_url(module.get(), api_pattern.get(), package_name.get());
    Ref session = co_await pyglue::call_method(self, "_get_session");
    pyglue::AsyncWith request(api_get(module.get(), session, api_url));
    Ref response = co_await request.enter();
    // This stays empty if reading or comparing the status raised; in that case, if the exit does
    // not re-raise, the result below is None rather than a bool.
    Ref ok;
    std::exception_ptr failure;
    try {
        // This is the object that status == 200 returns, not a C++ bool, so it is returned
        // unchanged. For an int status that is True or False.
        ok = pyglue::check(
            PyObject_RichCompare(pyglue::getattr(response, "status").get(), pyglue::integer(200).get(), Py_EQ));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await request.exit(failure);
    co_return ok ? std::move(ok) : pyglue::none();
}

// --- find_repo_for_package / find_repo_for_package_version -------------------------------------

// Indexes are asked one at a time, primary first, through the instance so that overrides are
// obeyed; the answer is the URL of the first index that holds the package (or version).
Ref found_url(const Ref& url, const Ref&) { return pyglue::expect_return(url, &PyUnicode_Type, "str"); }

// For each index, walk_indexes calls the named method on the instance; found_url accepts only a
// str URL, and None is the answer when no index holds the package.
constexpr IndexWalk package_lookup{
    .method = "_package_exists_in_index", .finish = found_url, .nothing_found = pyglue::none, .texts = nullptr};
constexpr IndexWalk version_lookup{
    .method = "_package_version_exists_in_index", .finish = found_url, .nothing_found = pyglue::none, .texts = nullptr};

pyglue::Coro find_repo(Ref module, Ref self, Ref package_name) {
    // The two empty Refs are the absent version and the absent fifth argument, so the
    // package-level existence method is the one used.
    return walk_indexes(std::move(module), std::move(self), std::move(package_name), Ref(), Ref(), &package_lookup);
}

pyglue::Coro find_repo_with_version(Ref module, Ref self, Ref package_name, Ref version) {
    return walk_indexes(std::move(module), std::move(self), std::move(package_name), std::move(version), Ref(),
                        &version_lookup);
}

// --- _package_exists_in_index ------------------------------------------------------------------

// Runs on an executor thread: whether unearth lists at least one file of the package on the index.
// `bound` is the tuple (module, package_name, index_url).
PyObject* unearth_lists_package(PyObject* bound, PyObject*) noexcept {
    return pyglue::guard([&] {
        // These are borrowed from the bound tuple, which the function object holds as its self for
        // as long as the call runs.
        PyObject* module = PyTuple_GET_ITEM(bound, 0);
        PyObject* package_name = PyTuple_GET_ITEM(bound, 1);
        PyObject* index_url = PyTuple_GET_ITEM(bound, 2);
        return with_unearth_finder(module, index_url, [&](const Ref& finder) {
            Ref packages = pyglue::call_method(finder, "find_all_packages", package_name);
            // Only the first item is requested, so an empty listing gives False and any file at
            // all gives True.
            return pyglue::boolean(static_cast<bool>(pyglue::next_item(pyglue::iterate(packages))));
        });
    });
}

// With METH_NOARGS the function receives only its self, which is the bound tuple, and no
// arguments.
PyMethodDef unearth_lists_package_def = {
    "unearth_lists_package", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unearth_lists_package)),
    METH_NOARGS, nullptr};

// The unearth finder blocks while it talks to the index, so it runs on the loop's default
// executor rather than on the host's event loop thread.
pyglue::Coro unearth_package_check(Ref module, Ref package_name, Ref index_url) {
    // The arguments travel in the function's self, because a METH_NOARGS function takes no call
    // arguments.
    Ref bound = pyglue::check(PyTuple_Pack(3, module.get(), package_name.get(), index_url.get()));
    Ref lists_package = pyglue::check(PyCFunction_NewEx(&unearth_lists_package_def, bound.get(), nullptr));
    Ref loop = pyglue::call_method(pyglue::global(module.get(), "asyncio"), "get_event_loop");
    // Passing None as the executor selects the loop's default executor; the awaited value is the
    // bool computed on that thread.
    co_return co_await pyglue::call_method(loop, "run_in_executor", Py_None, lists_package);
}

pyglue::Coro package_exists_body(Ref module, Ref self, Ref package_name, Ref index_url) {
    // The pattern is asked of the instance, so an override is obeyed. A falsy pattern, such as
    // None or "", sends the check to unearth.
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        pyglue::Outcome answered =
            co_await pyglue::try_await(api_answers_ok(module, self, package_name, Ref(), api_pattern));
        // Any failure of the API check is logged at debug level and answers False; it does not
        // fall back to unearth.
        if (!answered) {
            pyglue::log(module.get(), "debug",
                        pyglue::fstring("API check failed for {} at {}: {}", package_name, index_url, answered.error));
            co_return pyglue::boolean(false);
        }
        co_return answered.value;
    }

    // Indexes that unearth cannot be used for answer False without a log line.
    if (!unearth_usable_for(module.get(), index_url)) co_return pyglue::boolean(false);

    // try_await captures exceptions raised on the executor thread, as well as exceptions raised
    // while scheduling the job.
    pyglue::Outcome outcome = co_await pyglue::try_await(unearth_package_check(module, package_name, index_url));
    if (!outcome) {
        pyglue::log(module.get(), "debug",
                    pyglue::fstring("Unearth check failed for {} at {}: {}", package_name, index_url, outcome.error));
        co_return pyglue::boolean(false);
    }
    co_return outcome.value;
}

// --- _package_version_exists_in_index ----------------------------------------------------------

pyglue::Coro version_exists_body(Ref module, Ref self, Ref package_name, Ref version, Ref index_url) {
    Ref api_pattern = pyglue::call_method(self, "_get_api_pattern_for_index", index_url);
    if (pyglue::truthy(api_pattern)) {
        pyglue::Outcome answered =
            co_await pyglue::try_await(api_answers_ok(module, self, package_name, version, api_pattern));
        if (!answered) {
            pyglue::log(module.get(), "debug",
                        pyglue::fstring("API check failed for {}=={} at {}: {}", package_name, version, index_url,
                                        answered.error));
            co_return pyglue::boolean(false);
        }
        co_return answered.value;
    }

    // The version path reads the UNEARTH_AVAILABLE module global at call time instead of calling
    // unearth_usable_for, so it applies no per-index gate.
    if (!pyglue::truthy(pyglue::global(module.get(), "UNEARTH_AVAILABLE"))) co_return pyglue::boolean(false);

    // The check runs through the instance's method name, so an override is obeyed. Unlike the
    // package path, a failure here answers False without logging.
    pyglue::Outcome outcome = co_await pyglue::try_await(
        in_default_executor(module, self, "_package_version_exists_via_unearth", package_name, version, index_url));
    co_return outcome ? outcome.value : pyglue::boolean(false);
}

// --- _package_version_exists_via_unearth (executor thread) -------------------------------------

Ref version_exists_via_unearth(PyObject* module, PyObject*, PyObject* package_name, PyObject* version,
                               PyObject* index_url) {
    // Only pyglue::Error is turned into False; any other C++ exception propagates to the caller.
    try {
        return with_unearth_finder(module, index_url, [&](const Ref& finder) {
            Ref pin = pyglue::fstring("{}=={}", package_name, version);
            Ref result = pyglue::call_method(finder, "find_best_match", pin);
            // The pin is an exact "name==version" pin, such as "flask==2.0". It answers False when
            // there is no match object, or when the match has None as its best.
            return pyglue::boolean(!result.is_none() && !pyglue::getattr(result, "best").is_none());
        });
    } catch (pyglue::Error&) {
        return pyglue::boolean(false);
    }
}

using pyglue::Param;
// These declare the str parameters that each registered method takes, in order.
constexpr auto name_params = pyglue::params(Param::str("package_name"));
constexpr auto name_version_params = pyglue::params(Param::str("package_name"), Param::str("version"));
constexpr auto name_index_params = pyglue::params(Param::str("package_name"), Param::str("index_url"));
constexpr auto name_version_index_params =
    pyglue::params(Param::str("package_name"), Param::str("version"), Param::str("index_url"));

}  // namespace

void add_lookup_methods(pyglue::ClassBuilder& cls) {
    // The first four methods are registered as coroutines, and the fifth as a plain blocking
    // method.
    cls.coroutine_method<name_params, find_repo>(
        "find_repo_for_package",
        "PackageIndexClient.find_repo_for_package(self, str package_name: str) -> Optional[str]\n"
        "\n"
        "Find the first repository URL where package exists.");
    cls.coroutine_method<name_version_params, find_repo_with_version>(
        "find_repo_for_package_version",
        "PackageIndexClient.find_repo_for_package_version(self, str package_name: str, "
        "str version: str) -> Optional[str]\n"
        "\n"
        "Find the first repository URL with specific package version.");
    cls.coroutine_method<name_index_params, package_exists_body>(
        "_package_exists_in_index",
        "PackageIndexClient._package_exists_in_index(self, str package_name: str, "
        "str index_url: str) -> bool\n"
        "\n"
        "Check if package exists in an index.");
    cls.coroutine_method<name_version_index_params, version_exists_body>(
        "_package_version_exists_in_index",
        "PackageIndexClient._package_version_exists_in_index(self, str package_name: str, "
        "str version: str, str index_url: str) -> bool\n"
        "\n"
        "Check if specific package version exists in an index.");
    // This is a plain method, not a coroutine, because it blocks; version_exists_body runs it on
    // the default executor.
    cls.method<name_version_index_params, version_exists_via_unearth>(
        "_package_version_exists_via_unearth",
        "PackageIndexClient._package_version_exists_via_unearth(self, str package_name: str, "
        "str version: str, str index_url: str) -> bool\n"
        "\n"
        "Check if package version exists using unearth.");
}

}  // namespace cratewatch
