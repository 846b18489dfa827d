// The walk of one query over the configured indexes.
#include "index_walk.hpp"

#include "client.hpp"
#include "index_query.hpp"

namespace cratewatch {

using pyglue::Ref;

namespace {

Ref ask_index(const Ref& self, const IndexWalk& walk, const Ref& package_name, const Ref& version, const Ref& url) {
    if (version) return pyglue::call_method(self, walk.method, package_name, version, url);
    return pyglue::call_method(self, walk.method, package_name, url);
}

void log_around(PyObject* module, const char* level, const Around& text, const Ref& value) {
    query::log(module, level, pyglue::fstring(text.before, value, text.after));
}

}  // namespace

pyglue::Coro walk_indexes(Ref module, Ref self, Ref package_name, Ref version, Ref index_url, const IndexWalk* walk) {
    if (index_url && pyglue::truthy(index_url)) {
        Ref answer = co_await ask_index(self, *walk, package_name, version, index_url);
        co_return walk->finish(index_url, answer);
    }
    const WalkTexts* texts = walk->texts;
    Ref settings = pyglue::call_method(self, "_get_pip_settings");
    Ref index_urls = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("index_urls")));
    IndexSplit split = split_indexes(index_urls.get());
    if (pyglue::truthy(split.primary_url)) {
        if (texts) log_around(module.get(), "info", texts->primary_query, package_name);
        Ref answer = co_await ask_index(self, *walk, package_name, version, split.primary_url);
        if (pyglue::truthy(answer)) {
            if (texts) log_around(module.get(), "info", texts->primary_found, query::length_of(answer));
            co_return walk->finish(split.primary_url, answer);
        }
    }
    Ref use_secondary = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("use_secondary_urls")));
    Py_ssize_t secondaries = PyList_GET_SIZE(split.secondary_urls.get());
    if (pyglue::truthy(use_secondary) && secondaries > 0) {
        if (texts) log_around(module.get(), "info", texts->trying_secondaries, pyglue::integer(secondaries));
        // The list is this walk's own: nothing else can change it while the walk waits.
        for (Py_ssize_t i = 0; i < secondaries; ++i) {
            Ref url = Ref::borrow(PyList_GET_ITEM(split.secondary_urls.get(), i));
            if (texts) query::log(module.get(), "info", pyglue::fstring("Querying secondary index: ", url));
            Ref answer = co_await ask_index(self, *walk, package_name, version, url);
            if (pyglue::truthy(answer)) {
                if (texts) log_around(module.get(), "info", texts->secondary_found, query::length_of(answer));
                co_return walk->finish(url, answer);
            }
        }
    }
    if (texts) log_around(module.get(), texts->nothing_found_level, texts->nothing_found, package_name);
    co_return walk->nothing_found();
}

}  // namespace cratewatch
