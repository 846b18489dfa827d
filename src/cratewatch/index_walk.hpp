// The walk of one query over the configured indexes: the primary first, then, when the settings
// enable them, the secondaries one at a time, stopping at the first index with an answer.
#pragma once
#include "pyglue/coro.hpp"
#include "pyglue/fstring.hpp"

namespace cratewatch {

// What the walk of one operation logs, whole, in the order it can log them; each `{}` is the value
// named. Every text but the last is logged at info; "Querying secondary index: {url}" is the same
// for every operation and written in the walk.
struct WalkTexts {
    pyglue::FText<pyglue::Ref> primary_query;       // {} = the package name
    pyglue::FText<pyglue::Ref> primary_found;       // {} = len(answer)
    pyglue::FText<pyglue::Ref> trying_secondaries;  // {} = the number of secondary indexes
    pyglue::FText<pyglue::Ref> secondary_found;     // {} = len(answer)
    pyglue::Name nothing_found_level;               // the logger method of the last text
    pyglue::FText<pyglue::Ref> nothing_found;       // {} = the package name
};

struct IndexWalk {
    // Asked of each index through the instance, as self.<method>(package_name, [version,] url),
    // and awaited; a truthy answer ends the walk.
    pyglue::Name method;
    // The query's result from the index that answered and its answer.
    pyglue::Ref (*finish)(const pyglue::Ref& url, const pyglue::Ref& answer);
    // The query's result when no index answers.
    pyglue::Ref (*nothing_found)();
    // nullptr: a walk that logs nothing.
    const WalkTexts* texts;
};

// A truthy index_url is the only index asked, and its answer is finished whatever it is. Otherwise
// the indexes are read from self._get_pip_settings() and walked. `version` empty: the method takes
// no version; `index_url` empty: not given.
pyglue::Coro walk_indexes(pyglue::Ref module, pyglue::Ref self, pyglue::Ref package_name, pyglue::Ref version,
                          pyglue::Ref index_url, const IndexWalk* walk);

// The primary/secondary split of the pip settings' "index_urls": walking the entries in order, an
// entry whose "primary" (read with get, default False) is truthy becomes the primary URL (the last
// such entry wins), every other entry's "url" is appended to the secondaries. A missing "url"
// raises KeyError, an entry without `get` AttributeError, as the settings' own errors propagate.
struct IndexSplit {
    pyglue::Ref primary_url;     // None when no entry is marked primary
    pyglue::Ref secondary_urls;  // a new list
};
IndexSplit split_indexes(PyObject* index_urls);

}  // namespace cratewatch
