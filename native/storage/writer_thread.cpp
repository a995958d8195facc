/*
 * Runs writer jobs on detached threads and keeps at most one idle thread per process for reuse.
 * run_on_writer_thread takes the sender that an idle thread left in PARKED_WRITER; failing that,
 * it opens a new channel, queues the job and starts writer_thread_main on it. After each job the
 * thread parks by putting a sender to its own queue in the slot, then waits up to PARK_TIME. A job
 * that arrives in that time is run; on timeout the thread leaves the slot and ends. Fork
 * generations mark slot entries left by a parent process, whose threads do not exist in the child.
 */
#include "storage/writer_thread.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "storage/channel.h"
#include "storage/fork_identity.h"

namespace vemo {
namespace {

using JobQueue = Channel<std::unique_ptr<WriterJob>>;

constexpr auto PARK_TIME = std::chrono::seconds(2);

struct ParkedWriter {
    JobQueue::Sender jobs;
    ProcessForkGeneration identity;
    std::uint64_t thread_id = 0;
};

struct ParkedSlot {
    std::mutex mutex;
    std::optional<ParkedWriter> writer;  // guarded by mutex
};

// Never destroyed: detached writer threads may still use it while the
// process exits.
ParkedSlot& PARKED_WRITER = *new ParkedSlot;

std::atomic<std::uint64_t> NEXT_WRITER_THREAD_ID{1};

thread_local std::uint64_t WRITER_THREAD_ID = 0;

// Offers the calling thread for reuse; false when it should end instead.
bool park(JobQueue::Receiver& jobs, const ProcessForkGeneration& identity, std::uint64_t thread_id) {
    if (!reuse_save_workers().load(std::memory_order_relaxed)) {
        return false;
    }
    // When another thread holds the slot's mutex, this one ends instead of blocking.
    std::unique_lock lock(PARKED_WRITER.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    if (PARKED_WRITER.writer) {
        // Only one thread is parked per process; a second idle thread ends.
        if (PARKED_WRITER.writer->identity.is_current_process()) {
            return false;
        }
        // Left over from the parent process: its thread does not exist here.
        PARKED_WRITER.writer->jobs.forget();
    }
    PARKED_WRITER.writer = ParkedWriter{jobs.make_sender(), identity, thread_id};
    return true;
}

// Still parked when the wait ran out: leave the slot and end. False when
// someone took the slot and is about to send a job.
bool unpark_on_timeout(std::uint64_t thread_id) {
    // mine is declared before the lock, so the moved-out sender is destroyed after the mutex is
    // released.
    std::optional<ParkedWriter> mine;
    std::lock_guard lock(PARKED_WRITER.mutex);
    if (PARKED_WRITER.writer && PARKED_WRITER.writer->thread_id == thread_id) {
        mine = std::move(PARKED_WRITER.writer);
        PARKED_WRITER.writer.reset();
        return true;
    }
    return false;
}

void writer_thread_main(JobQueue::Receiver jobs, std::uint64_t thread_id) {
    pthread_setname_np(pthread_self(), "vemo-v3-writer");
    WRITER_THREAD_ID = thread_id;
    const ProcessForkGeneration identity = ProcessForkGeneration::capture();
    std::optional<std::unique_ptr<WriterJob>> job = jobs.receive();
    while (job) {
        (*job)->run();
        // The finished job is destroyed before parking, rather than kept alive through the idle
        // wait.
        job.reset();
        if (!park(jobs, identity, thread_id)) {
            return;
        }
        std::optional<std::unique_ptr<WriterJob>> next;
        switch (jobs.receive_until(std::chrono::steady_clock::now() + PARK_TIME, next)) {
            case JobQueue::Wait::Item:
                job = std::move(next);
                break;
            case JobQueue::Wait::Closed:
                return;
            case JobQueue::Wait::TimedOut:
                if (unpark_on_timeout(thread_id)) {
                    return;
                }
                // A caller took the slot between the timeout and the unpark, so its job will
                // arrive on this queue; the thread waits for it with no deadline.
                job = jobs.receive();
                break;
        }
    }
}

}  // namespace

// Unset gives true, and so do values such as "false", "00" or an empty string.
bool reuse_from_environment(const char* value) noexcept { return value == nullptr || std::strcmp(value, "0") != 0; }

std::atomic<bool>& reuse_save_workers() noexcept {
    // As a function-local static, it is read from the environment once, on the first call.
    static std::atomic<bool> REUSE{reuse_from_environment(std::getenv("VEMO_REUSE_SAVE_WORKERS"))};
    return REUSE;
}

// Set by writer_thread_main at the start of each writer thread.
std::uint64_t current_writer_thread_id() noexcept { return WRITER_THREAD_ID; }

std::uint64_t parked_writer_thread_id() {
    std::lock_guard lock(PARKED_WRITER.mutex);
    // An entry left by a parent process counts as none.
    return PARKED_WRITER.writer && PARKED_WRITER.writer->identity.is_current_process() ? PARKED_WRITER.writer->thread_id
                                                                                       : 0;
}

StorageResult<void> run_on_writer_thread(std::unique_ptr<WriterJob> job) {
    std::optional<ParkedWriter> parked;
    {
        // A contended slot is not waited on; the job gets a new thread instead.
        std::unique_lock lock(PARKED_WRITER.mutex, std::try_to_lock);
        if (lock.owns_lock() && PARKED_WRITER.writer && PARKED_WRITER.writer->identity.is_current_process()) {
            parked = std::move(PARKED_WRITER.writer);
            PARKED_WRITER.writer.reset();
        }
    }
    // When no parked writer of this process is found, or sending to it fails, a new channel and
    // thread are used.
    if (parked && parked->jobs.send(std::move(job))) {
        return {};
    }
    auto [sender, receiver] = JobQueue::open();
    // The job is queued before the thread starts, so the thread's first receive finds it.
    sender.send(std::move(job));
    try {
        std::thread thread(writer_thread_main, std::move(receiver),
                           NEXT_WRITER_THREAD_ID.fetch_add(1, std::memory_order_relaxed));
        thread.detach();
    } catch (const std::system_error& error) {
        return StorageError::from_errno(error.code().value(), "start trace writer thread");
    }
    return {};
}

}  // namespace vemo
