// The walk of one query over the configured indexes, and the primary/secondary split it walks.
#include "index_walk.hpp"
#include "pyglue/containers.hpp"

namespace cratewatch {

using pyglue::Ref;

namespace {

Ref ask_index(const Ref& self, const IndexWalk& walk, const Ref& package_name, const Ref& version, const Ref& url) {
    // An empty `version` Ref selects the two-argument form used by methods that take no version.
    if (version) return pyglue::call_method(self, walk.method, package_name, version, url);
    return pyglue::call_method(self, walk.method, package_name, url);
}

void log_info(const Ref& module, pyglue::FText<Ref> text, const Ref& value) {
    pyglue::log(module.get(), "info", pyglue::fstring(text, value));
}

}  // namespace

pyglue::Coro walk_indexes(Ref module, Ref self, Ref package_name, Ref version, Ref index_url, const IndexWalk* walk) {
    // An explicit URL is the only index asked: even an empty answer is finished (an empty set of
    // extras becomes []), with no fallback to the settings.
    if (index_url && pyglue::truthy(index_url)) {
        Ref answer = co_await ask_index(self, *walk, package_name, version, index_url);
        co_return walk->finish(index_url, answer);
    }
    const WalkTexts* texts = walk->texts;
    // The settings are read only when no explicit URL was given.
    Ref settings = pyglue::call_method(self, "_get_pip_settings");
    Ref index_urls = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("index_urls")));
    IndexSplit split = split_indexes(index_urls.get());
    // With no primary entry, primary_url is None, which is falsy, so the walk goes straight to the
    // secondaries.
    if (pyglue::truthy(split.primary_url)) {
        if (texts) log_info(module, texts->primary_query, package_name);
        Ref answer = co_await ask_index(self, *walk, package_name, version, split.primary_url);
        if (pyglue::truthy(answer)) {
            if (texts) log_info(module, texts->primary_found, pyglue::length(answer));
            co_return walk->finish(split.primary_url, answer);
        }
    }
    // "use_secondary_urls" is subscripted whenever the primary gives nothing, so a missing key
    // raises KeyError even when there are no secondaries.
    Ref use_secondary = pyglue::check(PyObject_GetItem(settings.get(), pyglue::interned("use_secondary_urls")));
    Py_ssize_t secondaries = PyList_GET_SIZE(split.secondary_urls.get());
    if (pyglue::truthy(use_secondary) && secondaries > 0) {
        if (texts) log_info(module, texts->trying_secondaries, pyglue::integer(secondaries));
        // The list is this walk's own: nothing else can change it while the walk waits.
        for (Py_ssize_t i = 0; i < secondaries; ++i) {
            Ref url = Ref::borrow(PyList_GET_ITEM(split.secondary_urls.get(), i));
            // This text is the same for every operation and is not part of WalkTexts.
            if (texts) log_info(module, "Querying secondary index: {}", url);
            Ref answer = co_await ask_index(self, *walk, package_name, version, url);
            if (pyglue::truthy(answer)) {
                if (texts) log_info(module, texts->secondary_found, pyglue::length(answer));
                co_return walk->finish(url, answer);
            }
        }
    }
    // The last text uses the operation's own logger level, not info.
    if (texts)
        pyglue::log(module.get(), texts->nothing_found_level, pyglue::fstring(texts->nothing_found, package_name));
    co_return walk->nothing_found();
}

IndexSplit split_indexes(PyObject* index_urls) {
    IndexSplit split{pyglue::none(), pyglue::new_list()};
    pyglue::for_each(Ref::borrow(index_urls), [&](const Ref& entry) {
        // "url" is subscripted for every entry, primary or not, so an entry without it raises
        // here.
        bool primary = pyglue::truthy(pyglue::get(entry, "primary", Py_False));
        Ref url = pyglue::check(PyObject_GetItem(entry.get(), pyglue::interned("url")));
        // A later primary replaces an earlier one, and the earlier URL goes to no list: for [A
        // primary, B, C primary] the primary is C and the secondaries are [B].
        if (primary) split.primary_url = std::move(url);
        else pyglue::append(split.secondary_urls, url);
    });
    return split;
}

}  // namespace cratewatch
