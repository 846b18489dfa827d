// Version ordering without Version objects: a native PEP 440 sort key that orders as packaging's Version does.
#pragma once
#include "pyglue/ref.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cratewatch::pep440 {

// The strings of `versions` (a list) that packaging's Version accepts, newest first, with equal
// versions in list order (a stable descending sort); the strings Version refuses are left out.
// std::nullopt when some element is not a str this parser is sure about (non-ASCII, a number of
// more than 18 digits, more release parts than it keeps, a str subclass): the caller then runs
// the real Version over the whole list.
std::optional<pyglue::Ref> newest_first(PyObject* versions);

// The same order for strings that arrive in batches, worked out as they arrive: each batch is put in
// order on its own (on any thread) and merged into the order so far, so that little is left to do
// once the last is in. It takes only versions whose key packs into 128 bits (nearly all: see pep440.cpp).
class Ordering {
public:
    using Pack = std::pair<unsigned __int128, uint32_t>;  // a packed key and its position in the list

    // Strings (UTF-8) that come at `first` in the list, in order by themselves. Touches no Python
    // object. Unusable when one of them is not ASCII, is one the parser is not sure about, or does not pack.
    class Batch {
    public:
        Batch() = default;
        Batch(const std::vector<std::string>& texts, uint32_t first);

    private:
        friend class Ordering;
        std::vector<Pack> order_;  // newest first, equal keys in list order
        uint32_t first_ = 0;
        uint32_t count_ = 0;
        bool usable_ = true;
    };

    // The strings that come next in the list. False from then on once a batch is unusable or out of
    // place: newest_first() then orders the list.
    bool add(const std::vector<std::string>& texts) { return add(Batch(texts, count_)); }
    bool add(Batch&& batch);
    // newest_first(versions) for a list of exactly the strings added, in that order; std::nullopt
    // when add() gave up or the list has another length.
    std::optional<pyglue::Ref> newest_first(PyObject* versions) const;
    // Whether the order holds each string of `versions`, the list of the strings added, and each once:
    // Version accepted them all, and no two are the same string.
    bool holds_each_once(PyObject* versions) const;

private:
    std::vector<Pack> order_;  // newest first, equal keys in list order
    uint32_t count_ = 0;
    bool usable_ = true;
};

}  // namespace cratewatch::pep440
