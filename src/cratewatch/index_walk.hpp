// The walk of one query over the configured indexes: the primary first, then, when the settings
// enable them, the secondaries one at a time, stopping at the first index with an answer.
#pragma once
#include "pyglue/coro.hpp"

namespace cratewatch {

// One log text of a walk around the value it reports: f"{before}{value}{after}".
struct Around {
    const char* before;
    const char* after;
};

// What the walk of one operation logs, in the order it can log them. Every text but the last is
// logged at info; "Querying secondary index: {url}" is the same for every operation.
struct WalkTexts {
    Around primary_query;             // around the package name
    Around primary_found;             // around len(answer)
    Around trying_secondaries;        // around the number of secondary indexes
    Around secondary_found;           // around len(answer)
    const char* nothing_found_level;  // the logger method of the last text
    Around nothing_found;             // around the package name
};

struct IndexWalk {
    // Asked of each index through the instance, as self.<method>(package_name, [version,] url),
    // and awaited; a truthy answer ends the walk.
    const char* method;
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

}  // namespace cratewatch
