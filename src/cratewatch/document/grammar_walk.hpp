// The keys of "releases" in a package's JSON API document, found by validating the whole text natively.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cratewatch::releases_scan {

// What a version query needs of a package's JSON API document, found without the interpreter
// (callable on any thread; holds no Python object).
struct ReleaseKeys {
    enum Outcome { found, absent, unsure } outcome = unsure;
    // found: the keys of "releases" (those not handed to a KeySink), unescaped UTF-8, in document order, repeats kept
    std::vector<std::string> keys;
};

// Takes the keys of "releases" chunk by chunk, on the scanning thread, while a scan runs: they are
// the document's only if the scan ends `found`.
class KeySink {
public:
    // The keys found since the last call, in document order; what the sink does not move out is dropped.
    virtual void take(std::vector<std::string>& keys) = 0;

protected:
    ~KeySink() = default;
};

// The readable bytes the scan needs after a text (simdjson's SIMDJSON_PADDING).
inline constexpr size_t padding = 64;

// `text` is `size` bytes followed by at least `padding` readable bytes of any value.
// found / absent only when json.loads would accept the whole text (as a str decoded from it) and the
// top-level value is an object with exactly one "releases" key whose value is an object (found) or
// with no "releases" key (absent); unsure for everything else, including a leading BOM, lone
// surrogate escapes, NaN/Infinity, integers beyond 64 bits and nesting beyond the limit.
ReleaseKeys scan_releases(const char* text, size_t size);

// The largest chunk the scan takes at once: it indexes, checks and walks a text chunk by chunk.
inline constexpr size_t chunk_capacity = 256u << 10;

// scan_releases() in chunks of at most chunk_size bytes (1 to chunk_capacity, which tests make small),
// handing the keys found in each chunk but the last to `sink`, when there is one.
ReleaseKeys scan_releases(const char* text, size_t size, size_t chunk_size, KeySink* sink = nullptr);

// The same scan, which a second thread may join while it runs. Its chunks are indexed one after
// another, and walked one after another, each walk after its chunk's index: two chains that two
// threads can run side by side, one indexing a chunk while the other walks the one before.
class Scan {
public:
    // As scan_releases(text, size, chunk_size, sink); the sink is called on whichever thread walks.
    Scan(const char* text, size_t size, size_t chunk_size = chunk_capacity, KeySink* sink = nullptr);
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    ~Scan();

    enum Turn {
        worked,    // did one chunk's index or walk
        blocked,   // the next step waits for one the other thread is doing
        finished,  // the answer is known and no thread is at work in the text
    };
    // Takes the next step no thread has taken and does it. Thread-safe.
    Turn step() noexcept;
    // Changes each time a step ends: a thread that was blocked may have a step to take.
    unsigned progress() const noexcept;
    // The answer, once step() has said finished.
    ReleaseKeys result();
    // Gives the indexers it took from this thread's spares back to them. For the thread that made
    // the scan, once it is finished; the destructor does it if it has not been done.
    void end() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cratewatch::releases_scan
