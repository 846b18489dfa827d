// The thread that scans large documents beside the interpreter, and the tickets that wait for its answers.
#pragma once
#include "grammar_walk.hpp"
#include "pyglue/ref.hpp"

#include <memory>
#include <optional>

namespace cratewatch::document {

// Whether `size` bytes at `text` can be scanned where they lie: the `padding` bytes after them are
// on the same memory page as their last byte, so reading them cannot fault. Never under
// AddressSanitizer, which reports a read past an allocation even within a readable page.
bool padding_readable(const char* text, size_t size) noexcept;

// scan_releases() of `size` bytes at `text` on the calling thread, in place when padding_readable(),
// else from a padded copy. Touches no Python object.
ReleaseKeys scan_text(const char* text, size_t size);

struct Job;
struct Worker;

// A scan of bytes that lie in a Python object, handed to the process's scan thread, which owns every
// scan of a large document: its memory stays with that one thread, however many threads query.
// The ticket holds that object until the scan is finished or taken back, so the scan thread never
// reads freed memory; that thread itself touches no Python object. Made, asked and destroyed on a
// thread that holds the interpreter lock (it releases the lock only while it waits).
class Ticket {
public:
    // Queues a scan of text[0:size], which lies in `owner`. started() is false when no scan thread could run.
    Ticket(pyglue::Ref owner, const char* text, size_t size);
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();  // finish()

    bool started() const noexcept { return static_cast<bool>(job_); }
    const char* text() const noexcept { return text_; }
    size_t size() const noexcept { return size_; }

    // The scan's answer, once: sleeps until it is there, with the interpreter lock released. nullopt
    // when the scan can never run: this is a forked child of the process that queued it.
    std::optional<ReleaseKeys> take();
    // Takes the scan back or waits for it to end, and lets go of the owner: nothing is read after this.
    void finish() noexcept;

private:
    pyglue::Ref owner_;
    const char* text_;
    size_t size_;
    Worker* worker_ = nullptr;  // the process's scan thread at the time the ticket was made
    std::shared_ptr<Job> job_;
};

// The answer for `size` bytes at `text`, which lie in `owner`: from the scan thread when the text is
// large (the interpreter lock released while it waits), else scanned here.
ReleaseKeys scan_owned_text(const pyglue::Ref& owner, const char* text, size_t size);

// From this size on, a text is scanned on the scan thread: below it, the hand-over costs more than
// it saves, and the scan's memory is small.
inline constexpr size_t large_text = 256u << 10;

}  // namespace cratewatch::document
