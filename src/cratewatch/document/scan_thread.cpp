// The thread that scans large documents beside the interpreter, and the tickets that wait for its answers.
//
// One worker per process, started by the first large document. It is never joined: it sleeps on a
// condition variable that lives as long as the process (allocated and never freed), so no static
// destructor runs while it may still wait, and exit never waits for it. A forked child has no such
// thread: the first scan there starts one of its own, and tickets queued before the fork are
// treated as lost without touching the parent's worker state, whose mutex may have been held.
//
// The thread that waits for a scan takes steps of it too (releases_scan::Scan), between making the
// keys handed over into objects: as a rule it indexes the next chunks while the worker walks.
#include "scan_worker.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define CRATEWATCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRATEWATCH_ASAN 1
#endif
#endif

namespace cratewatch::scan_worker {

using releases_scan::ReleaseKeys;

bool padding_readable(const char* text, size_t size) noexcept {
#ifdef CRATEWATCH_ASAN
    (void)text;
    (void)size;
    return false;
#else
    // Memory is mapped in whole pages of at least 4 KiB, so when the last byte of the text is readable,
    // every byte up to the end of its 4 KiB block is too: reading there cannot fault. The scan
    // reads those bytes only as padding (a last block, an escape cut short) and never takes them for the text.
    constexpr uintptr_t block = 4096;
    if (size == 0) return false;
    uintptr_t last = reinterpret_cast<uintptr_t>(text) + size - 1;
    return (last & (block - 1)) + releases_scan::padding < block;
#endif
}

namespace {
// `text` itself when padding_readable(), else a copy padded with closing braces, held by `copy`.
const char* scannable(const char* text, size_t size, std::unique_ptr<char[]>& copy) {
    if (padding_readable(text, size)) return text;
    copy.reset(new char[size + releases_scan::padding]);
    std::memcpy(copy.get(), text, size);
    std::memset(copy.get() + size, '}', releases_scan::padding);  // never to be taken for the text's own
    return copy.get();
}
}  // namespace

ReleaseKeys scan_text(const char* text, size_t size) {
    std::unique_ptr<char[]> copy;
    return releases_scan::scan_releases(scannable(text, size, copy), size);
}

struct Job {
    const char* text;
    size_t size;
    enum State { queued, running, done } state = queued;  // guarded by the worker's mutex
    std::vector<Found> found;                             // handed over and not yet taken; guarded too
    ReleaseKeys keys;                                     // written by the worker before `done`
    std::atomic<unsigned> news{0};                        // counts hand-overs and the end, for a waiter to spin on
    // The scan under way, which the waiting thread may join: set by the worker once it starts (the
    // job owns it, so it outlives any step a waiting thread may still try once it is finished).
    std::unique_ptr<releases_scan::Scan> scan;
    std::atomic<releases_scan::Scan*> joinable{nullptr};
};

struct Worker {
    pid_t pid = getpid();
    std::mutex mutex;
    std::condition_variable wake;      // a job was queued
    std::condition_variable finished;  // a job is done
    std::deque<std::shared_ptr<Job>> queue;

    // Whether this worker's thread runs in this process (a forked child inherits none).
    bool here() const noexcept { return pid == getpid(); }
};

namespace {

// Queues the keys a job's scan finds for the thread that waits for it, with their version order
// worked out here: that thread, busy making the keys into objects, then only merges.
class JobSink final : public releases_scan::KeySink {
public:
    JobSink(Worker& worker, Job& job) : worker_(worker), job_(job) {}

    void take(std::vector<std::string>& keys) override {
        Found found;
        found.keys = std::move(keys);
        found.order = pep440::Ordering::Batch(found.keys, handed_);
        handed_ += static_cast<uint32_t>(found.keys.size());
        {
            std::lock_guard lock(worker_.mutex);
            job_.found.push_back(std::move(found));
        }
        job_.news.fetch_add(1, std::memory_order_release);
        worker_.finished.notify_all();
    }

private:
    Worker& worker_;
    Job& job_;
    uint32_t handed_ = 0;  // keys handed over so far
};

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes the scan's steps until it is finished. A step is blocked only while the waiting thread takes
// one (a chunk's index, some tens of microseconds), so the worker spins; should that thread have
// been descheduled, it yields its core.
void run_scan(releases_scan::Scan& scan) noexcept {
    using releases_scan::Scan;
    for (;;) {
        unsigned seen = scan.progress();
        Scan::Turn turn = scan.step();
        if (turn == Scan::finished) return;
        if (turn == Scan::worked) continue;
        for (unsigned spins = 0; scan.progress() == seen; ++spins) {
            if (spins < 4096) {
                cpu_relax();
            } else {
                std::this_thread::yield();
            }
        }
    }
}

// The scan of one job, joinable by the thread that waits for it.
ReleaseKeys scan_job(Worker& worker, Job& job) {
    JobSink sink(worker, job);
    std::unique_ptr<char[]> copy;
    job.scan = std::make_unique<releases_scan::Scan>(scannable(job.text, job.size, copy), job.size,
                                                     releases_scan::chunk_capacity, &sink);
    job.joinable.store(job.scan.get(), std::memory_order_release);
    run_scan(*job.scan);  // finished: no thread works in the text, the copy or the sink any more
    ReleaseKeys keys = job.scan->result();
    job.scan->end();
    return keys;
}

void run(Worker* worker) noexcept {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(worker->mutex);
            worker->wake.wait(lock, [&] { return !worker->queue.empty(); });
            job = std::move(worker->queue.front());
            worker->queue.pop_front();
            job->state = Job::running;
        }
        ReleaseKeys keys;
        try {
            keys = scan_job(*worker, *job);
        } catch (...) {  // out of memory: the interpreter thread decides
            keys = ReleaseKeys{};
        }
        {
            std::lock_guard lock(worker->mutex);
            job->keys = std::move(keys);
            job->state = Job::done;
        }
        job->news.fetch_add(1, std::memory_order_release);
        worker->finished.notify_all();
    }
}

// Starts a worker thread with every signal blocked, so that signals keep going to the interpreter's threads.
Worker* start_worker() {
    auto* worker = new Worker;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread thread(run, worker);
#ifdef __linux__
        pthread_setname_np(thread.native_handle(), "cratewatch-scan");
#endif
        thread.detach();
    } catch (...) {  // no thread to be had: scans stay on the caller's thread
        delete worker;
        worker = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return worker;
}

// The process's worker, started on first use (and again in a forked child). Reached with the
// interpreter lock held only, which orders the first uses; the previous worker of a forking parent
// is left as it is (its memory is the parent's copy).
Worker* process_worker() {
    static Worker* current = nullptr;
    if (!current || !current->here()) current = start_worker();
    return current;
}

}  // namespace

Ticket::Ticket(pyglue::Ref owner, const char* text, size_t size) : owner_(std::move(owner)), text_(text), size_(size) {
    Worker* worker = process_worker();
    if (!worker) return;
    auto job = std::make_shared<Job>(text, size);
    {
        std::lock_guard lock(worker->mutex);
        worker->queue.push_back(job);
    }
    worker->wake.notify_one();
    worker_ = worker;
    job_ = std::move(job);
}

Ticket::~Ticket() { finish(); }

namespace {
// Takes `job` out of the queue when the worker has not started it; the state it was found in.
Job::State claim(Worker& worker, const std::shared_ptr<Job>& job) {
    std::lock_guard lock(worker.mutex);
    if (job->state == Job::queued) worker.queue.erase(std::find(worker.queue.begin(), worker.queue.end(), job));
    return job->state;
}

// Waits until a running `job` is done, with the interpreter lock released; the worker's mutex is
// taken only after the interpreter lock is given up, so no thread holds one while it waits for the other.
void wait_done(Worker& worker, Job& job) noexcept {
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(worker.mutex);
        worker.finished.wait(lock, [&] { return job.state == Job::done; });
    }
    Py_END_ALLOW_THREADS
}

// How long a waiter spins for news before it sleeps: longer than a chunk's scan takes, so that it
// sees each hand-over at once instead of after a wake-up, yet bounded for a worker held up.
constexpr auto spin_limit = std::chrono::microseconds(200);

// With no news of `job` since `seen`: takes a step of its scan when there is one to take (the next
// chunk's index, as a rule, while the worker walks), else spins until there may be one, or news, or
// spin_limit has passed; whether anything changed (else the caller sleeps). Waking a sleeping thread
// costs tens of microseconds, which would add to every query's wait.
bool step_or_spin(Job& job, unsigned seen) noexcept {
    using releases_scan::Scan;
    Scan* scan = job.joinable.load(std::memory_order_acquire);
    unsigned progress = scan ? scan->progress() : 0;
    if (scan && scan->step() == Scan::worked) return true;
    auto changed = [&] {
        if (job.news.load(std::memory_order_acquire) != seen) return true;
        return scan ? scan->progress() != progress : job.joinable.load(std::memory_order_acquire) != nullptr;
    };
    auto give_up = std::chrono::steady_clock::now() + spin_limit;
    while (!changed() && std::chrono::steady_clock::now() < give_up) cpu_relax();
    return changed();
}

// Waits, with the interpreter lock released, until a running `job` hands over keys or is done, and
// takes the keys handed over; whether it is done. `seen` is the count of news when keys were last
// taken. News since then is taken at once: making keys into objects is work only this thread can do.
// Else this thread helps the scan along, a step at a time, and comes back between steps.
bool wait_news(Worker& worker, Job& job, unsigned& seen, std::vector<Found>& found) noexcept {
    PyThreadState* thread = PyEval_SaveThread();
    bool sleep = job.news.load(std::memory_order_acquire) == seen && !step_or_spin(job, seen);
    bool done;
    {
        std::unique_lock lock(worker.mutex);
        if (sleep) worker.finished.wait(lock, [&] { return job.state == Job::done || !job.found.empty(); });
        seen = job.news.load(std::memory_order_acquire);  // a hand-over after this one counts after it
        found.swap(job.found);
        done = job.state == Job::done;
    }
    PyEval_RestoreThread(thread);
    return done;
}
}  // namespace

std::optional<ReleaseKeys> Ticket::take(const KeysTaken& taken) {
    std::shared_ptr<Job> job = std::move(job_);
    if (!job || !worker_->here()) return std::nullopt;
    Job::State state = claim(*worker_, job);
    if (state == Job::queued) return std::nullopt;
    bool done = state == Job::done;
    unsigned seen = 0;  // news taken so far: none
    try {
        for (;;) {
            std::vector<Found> found;
            if (!done) {
                done = wait_news(*worker_, *job, seen, found);
            } else {
                std::lock_guard lock(worker_->mutex);
                found.swap(job->found);
            }
            for (Found& batch : found) taken(batch);
            if (done) break;
        }
    } catch (...) {  // the scan still reads the body: it must end before the body may go
        if (!done) wait_done(*worker_, *job);
        throw;
    }
    return std::move(job->keys);
}

void Ticket::finish() noexcept {
    std::shared_ptr<Job> job = std::move(job_);
    if (job && worker_->here() && claim(*worker_, job) == Job::running) wait_done(*worker_, *job);
    owner_ = pyglue::Ref();
}

}  // namespace cratewatch::scan_worker
