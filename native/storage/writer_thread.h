// The threads that run writer jobs. A job runs on a thread named
// "vemo-v3-writer"; afterwards the thread parks for 2 seconds in a
// process-wide slot (one per process), where the next job can pick it up
// instead of starting a thread. VEMO_REUSE_SAVE_WORKERS=0 turns parking off.
#pragma once

#include <atomic>
#include <memory>

#include "base/storage_error.h"

namespace vemo {

class WriterJob {
public:
    virtual ~WriterJob() = default;
    // Runs the job; it keeps its own outcome and lets nothing escape.
    virtual void run() noexcept = 0;
};

// Hands `job` to the parked writer thread of this process if there is one,
// else to a new thread. Fails only when no thread could be started; the job
// has then been destroyed without running.
StorageResult<void> run_on_writer_thread(std::unique_ptr<WriterJob> job);

// Whether idle writer threads park for reuse: false only when
// VEMO_REUSE_SAVE_WORKERS is exactly "0".
bool reuse_from_environment(const char* value) noexcept;

// The flag, read once from the environment; tests may change it.
std::atomic<bool>& reuse_save_workers() noexcept;

// The id of the writer thread running the calling code; 0 on other threads.
std::uint64_t current_writer_thread_id() noexcept;

// The id of the writer thread parked for reuse; 0 when none is.
std::uint64_t parked_writer_thread_id();

}  // namespace vemo
