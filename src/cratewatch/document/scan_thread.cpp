// The thread that scans large documents beside the interpreter, and the tickets that wait for its answers.
//
// One scan thread per process, started by the first large document. It owns every scan of a large
// document from start to end; a query that waits for one sleeps on a condition variable until the
// answer is there. It is never joined: it sleeps on a condition variable that lives as long as the
// process (allocated and never freed), so no static destructor runs while it may still wait, and exit
// never waits for it. A forked child has no such thread: the first scan there starts one of its own,
// and tickets queued before the fork are treated as lost without touching the parent's state, whose
// mutex may have been held.
//
// Why a thread at all: aiohttp checks, strips and decodes a body on the interpreter's thread before
// it calls the decoder, and the scan of the bytes runs meanwhile (read_versions_document). Why one:
// whatever a thread allocates for a scan stays in its allocator arena, so scans spread over the
// query threads would each keep the memory of the largest document they met.
#include "scan_thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define CRATEWATCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRATEWATCH_ASAN 1
#endif
#endif

namespace cratewatch::document {

bool padding_readable(const char* text, size_t size) noexcept {
#ifdef CRATEWATCH_ASAN
    (void)text;
    (void)size;
    return false;
#else
    // Memory is mapped in whole pages, and a page is a whole number of 4 KiB blocks wherever this runs
    // (x86-64: 4 KiB; aarch64 kernels: 4, 16 or 64 KiB; larger pages on either), so when the last byte
    // of the text is readable, every byte up to the end of its 4 KiB block is too: reading there cannot
    // fault. The scan reads those bytes only as padding (a last block, an escape cut short) and never
    // takes them for the text. A system with smaller pages gets the padded copy every time.
    constexpr uintptr_t block = 4096;
    static const bool pages_hold_blocks = sysconf(_SC_PAGESIZE) >= static_cast<long>(block);
    if (size == 0 || !pages_hold_blocks) return false;
    uintptr_t last = reinterpret_cast<uintptr_t>(text) + size - 1;
    return (last & (block - 1)) + padding < block;
#endif
}

namespace {

// A text followed by `padding` closing braces (never to be taken for the text's own). A large copy is
// mapped from the system and unmapped after the scan, so that no allocator arena keeps a block of a
// document's size once the scan is done.
class PaddedCopy {
public:
    PaddedCopy(const char* text, size_t size) : bytes_(size + padding), mapped_(size >= large_text) {
        void* memory = mapped_ ? mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::operator new(bytes_, std::nothrow);
        if (memory == MAP_FAILED || !memory) throw std::bad_alloc();
        data_ = static_cast<char*>(memory);
        std::memcpy(data_, text, size);
        std::memset(data_ + size, '}', padding);
    }
    PaddedCopy(const PaddedCopy&) = delete;
    PaddedCopy& operator=(const PaddedCopy&) = delete;
    ~PaddedCopy() {
        if (mapped_) {
            munmap(data_, bytes_);
        } else {
            ::operator delete(data_);
        }
    }

    const char* data() const noexcept { return data_; }

private:
    char* data_ = nullptr;
    size_t bytes_;
    bool mapped_;
};

}  // namespace

ReleaseKeys scan_text(const char* text, size_t size) {
    if (padding_readable(text, size)) return scan_releases(text, size);
    PaddedCopy copy(text, size);
    return scan_releases(copy.data(), size);
}

// One scan, shared by the ticket that queued it (on an interpreter thread) and the scan thread.
// `text` and `size` are set when it is made and only read after; `state` and `keys` are guarded by
// the worker's mutex. The scan thread reads the text only while the state is `running`, and the
// ticket keeps the text's owner alive until then. It ends when both have let go of it.
struct Job {
    const char* text;
    size_t size;
    enum State { queued, running, done } state = queued;
    ReleaseKeys keys;  // written by the scan thread before `done`, then moved out by the ticket
};

// The scan thread and its queue. Made by the first large scan of a process (again in a forked child),
// with the interpreter lock held, and never freed. `pid` is set when it is made and only read after;
// everything else is guarded by `mutex`.
struct Worker {
    pid_t pid = getpid();
    std::mutex mutex;
    std::condition_variable wake;      // a job was queued; the scan thread sleeps on it
    std::condition_variable finished;  // a job is done; tickets sleep on it
    std::deque<std::shared_ptr<Job>> queue;

    // Whether this worker's thread runs in this process (a forked child inherits none).
    bool here() const noexcept { return pid == getpid(); }
};

namespace {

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
            keys = scan_text(job->text, job->size);
        } catch (...) {  // out of memory: unsure, and the interpreter thread decides
            keys = ReleaseKeys{};
        }
        {
            std::lock_guard lock(worker->mutex);
            job->keys = std::move(keys);
            job->state = Job::done;
        }
        worker->finished.notify_all();
    }
}

// Starts a scan thread with every signal blocked, so that signals keep going to the interpreter's threads.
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

// Sleeps until `job` is done, with the interpreter lock released; the worker's mutex is taken only
// after the interpreter lock is given up, so no thread holds one while it waits for the other.
void wait_done(Worker& worker, Job& job) noexcept {
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(worker.mutex);
        worker.finished.wait(lock, [&] { return job.state == Job::done; });
    }
    Py_END_ALLOW_THREADS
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

std::optional<ReleaseKeys> Ticket::take() {
    std::shared_ptr<Job> job = std::move(job_);
    if (!job || !worker_->here()) return std::nullopt;
    wait_done(*worker_, *job);
    std::lock_guard lock(worker_->mutex);
    return std::move(job->keys);
}

void Ticket::finish() noexcept {
    std::shared_ptr<Job> job = std::move(job_);
    if (job && worker_->here()) {
        bool running;
        {
            std::lock_guard lock(worker_->mutex);
            running = job->state == Job::running;
            if (job->state == Job::queued)
                worker_->queue.erase(std::find(worker_->queue.begin(), worker_->queue.end(), job));
        }
        if (running) wait_done(*worker_, *job);
    }
    owner_ = pyglue::Ref();
}

ReleaseKeys scan_owned_text(const pyglue::Ref& owner, const char* text, size_t size) {
    if (size >= large_text) {
        Ticket ticket(owner, text, size);
        if (ticket.started()) {
            if (std::optional<ReleaseKeys> keys = ticket.take()) return std::move(*keys);
        }
    }
    return scan_text(text, size);
}

}  // namespace cratewatch::document
