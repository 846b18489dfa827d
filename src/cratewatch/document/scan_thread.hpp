// The thread that scans large documents beside the interpreter, and the tickets that wait for its answers.
#pragma once
#include "pep440.hpp"
#include "pyglue/ref.hpp"
#include "releases_scan.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cratewatch::scan_worker {

// Whether `size` bytes at `text` can be scanned where they lie: the releases_scan::padding bytes after
// them are on the same memory page as their last byte, so reading them cannot fault. Never under
// AddressSanitizer, which reports a read past an allocation even within a readable page.
bool padding_readable(const char* text, size_t size) noexcept;

// releases_scan::scan_releases of `size` bytes at `text`, in place when padding_readable(), else
// from a padded copy. Touches no Python object.
releases_scan::ReleaseKeys scan_text(const char* text, size_t size);

// Keys of "releases" a running scan hands over: the keys of one chunk, in document order, and their
// version order, worked out on the worker.
struct Found {
    std::vector<std::string> keys;
    pep440::Ordering::Batch order;
};

// Takes what a running scan hands over, with the interpreter lock held.
using KeysTaken = std::function<void(Found& found)>;

struct Job;
struct Worker;

// A scan of bytes that lie in a Python object, handed to the process's worker thread. The ticket
// holds that object until the scan is finished or taken back, so the worker never reads freed
// memory; the worker itself touches no Python object. Made, asked and destroyed with the
// interpreter lock held (it releases the lock only while it waits).
class Ticket {
public:
    // Queues a scan of text[0:size], which lies in `owner`. started() is false when no worker could run.
    Ticket(pyglue::Ref owner, const char* text, size_t size);
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();  // finish()

    bool started() const noexcept { return static_cast<bool>(job_); }
    const char* text() const noexcept { return text_; }
    size_t size() const noexcept { return size_; }

    // The worker's answer, once: waits for a running scan with the interpreter lock released, and
    // meanwhile hands `taken` the keys the scan finds, chunk by chunk, before those of the answer;
    // nullopt when the scan had not started yet (it is taken back: the caller scans sooner itself)
    // or can never run (this is a forked child of the process that queued it). While it waits, this
    // thread takes steps of the scan too (releases_scan::Scan), the interpreter lock released.
    std::optional<releases_scan::ReleaseKeys> take(const KeysTaken& taken);
    // Takes the scan back or waits for it to end, and lets go of the owner: nothing is read after this.
    void finish() noexcept;

private:
    pyglue::Ref owner_;
    const char* text_;
    size_t size_;
    Worker* worker_ = nullptr;
    std::shared_ptr<Job> job_;
};

}  // namespace cratewatch::scan_worker
