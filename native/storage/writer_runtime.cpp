/*
 * Bounds the bytes queued for background writers with a shared budget, and opens a circuit breaker
 * when a full budget stops draining. Producers call reserve, which waits under resident_mutex_
 * until the bytes fit and returns a ResidentReservation. Releasing that reservation hands the
 * bytes back and, once it is marked complete, increments progress_. Release, mark_exited and
 * opening the circuit all notify changed_, the single condition variable that reserve and
 * wait_exited sleep on. After a stalled wait opens the circuit, every later reserve fails;
 * writer_runtime hands out one runtime per process.
 */
#include "storage/writer_runtime.h"

#include <limits>

#include "storage/fork_identity.h"
#include "storage/writer_circuit.h"

namespace vemo {
namespace {

// Clamps at the maximum instead of wrapping: max - 1 plus 5 gives max. A huge request can
// therefore only look too big for the budget, never small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

StorageError writer_stalled_error() {
    return StorageError::make(StorageErrorKind::TimedOut,
                              "Vemo trace writer stopped making progress while its resident queue was full; tracing "
                              "is disabled until process restart");
}

// Resetting runtime_ makes a second call, from the destructor or from move assignment, do nothing.
void ResidentReservation::release() noexcept {
    if (runtime_) {
        runtime_->release(bytes_, completed_);
        runtime_.reset();
        bytes_ = 0;
    }
}

WriterRuntime::WriterRuntime(WriterRuntimeOptions options) : options_(std::move(options)) {
    // A runtime created after the process-wide circuit has opened starts with its own circuit
    // open, so its reserve fails at once.
    if (options_.opens_process_circuit && writer_circuit_open()) {
        circuit_open_.store(true);
    }
}

std::shared_ptr<WriterRuntime> WriterRuntime::create(WriterRuntimeOptions options) {
    // The constructor is private, so every instance lives inside a shared_ptr, which
    // shared_from_this in reserve requires.
    return std::shared_ptr<WriterRuntime>(new WriterRuntime(std::move(options)));
}

std::unique_lock<std::mutex> WriterRuntime::lock_resident() {
    std::unique_lock lock(resident_mutex_.raw());
    // The lock is dropped before fail_poisoned so the mutex is not held during that call.
    if (resident_mutex_.poisoned()) [[unlikely]] {
        lock.unlock();
        resident_mutex_.fail_poisoned();
    }
    return lock;
}

void WriterRuntime::open_circuit_locked() {
    // Because of the exchange, only the first call sets the process-wide flag. The notify wakes
    // reserve and wait_exited waiters so they see the open circuit.
    bool was_open = circuit_open_.exchange(true, std::memory_order_seq_cst);
    if (!was_open && options_.opens_process_circuit) {
        PROCESS_WRITER_CIRCUIT_OPEN.store(true, std::memory_order_seq_cst);
    }
    changed_.notify_all();
}

StorageResult<ResidentReservation> WriterRuntime::reserve(std::uint64_t bytes) {
    if (circuit_open()) {
        return writer_stalled_error();
    }
    std::unique_lock lock = lock_resident();
    const std::uint64_t wanted = saturating_add(bytes, RESERVATION_OVERHEAD);
    // The wait gives up when the budget has made no progress for the stall
    // timeout; any completed write starts the wait over.
    bool waiting = false;
    std::chrono::steady_clock::time_point deadline{};
    std::uint64_t progress_at_deadline = 0;
    // Example: with 16,776,000 bytes resident, reserve(1000) wants 1,256, and the total of
    // 16,777,256 exceeds the 16,777,216 budget, so it waits. With nothing resident the request
    // passes whatever its size.
    while (resident_bytes_ > 0 && saturating_add(resident_bytes_, wanted) > RESIDENT_BUDGET) {
        if (circuit_open()) {
            return writer_stalled_error();
        }
        if (!waiting) {
            waiting = true;
            deadline = std::chrono::steady_clock::now() + options_.stall_timeout;
            progress_at_deadline = progress_;
        }
        if (std::chrono::steady_clock::now() < deadline) {
            // wait_until can return early or spuriously, so each pass re-tests the budget and the
            // circuit before deciding anything.
            changed_.wait_until(lock, deadline);
            if (resident_bytes_ == 0) {
                break;
            }
            if (progress_ != progress_at_deadline) {
                waiting = false;
            }
            continue;
        }
        open_circuit_locked();
        return writer_stalled_error();
    }
    // Another producer may have opened the circuit between the unlocked check above and this
    // thread taking the lock.
    if (circuit_open()) {
        return writer_stalled_error();
    }
    resident_bytes_ = saturating_add(resident_bytes_, wanted);
    return ResidentReservation(shared_from_this(), wanted);
}

void WriterRuntime::release(std::uint64_t bytes, bool completed) noexcept {
    {
        // Takes the raw mutex without lock_resident's poisoned check, so this noexcept path never
        // reaches fail_poisoned.
        std::lock_guard lock(resident_mutex_.raw());
        // The subtraction clamps at zero rather than wrapping.
        resident_bytes_ = resident_bytes_ > bytes ? resident_bytes_ - bytes : 0;
        if (completed) {
            ++progress_;
        }
    }
    changed_.notify_all();
}

std::uint64_t WriterRuntime::resident_bytes() {
    std::unique_lock lock = lock_resident();
    return resident_bytes_;
}

std::uint64_t WriterRuntime::progress() {
    std::unique_lock lock = lock_resident();
    return progress_;
}

void WriterRuntime::mark_exited(std::atomic<bool>& exited) {
    {
        std::lock_guard lock(resident_mutex_.raw());
        // Storing under the lock means wait_exited cannot test the flag and then miss this notify.
        exited.store(true, std::memory_order_seq_cst);
    }
    changed_.notify_all();
}

bool WriterRuntime::wait_exited(const std::atomic<bool>& exited) {
    std::unique_lock lock = lock_resident();
    changed_.wait(lock, [&] { return exited.load(std::memory_order_seq_cst) || circuit_open(); });
    // Returns false when the wake came from the circuit opening while the writer had not yet
    // exited.
    return exited.load(std::memory_order_seq_cst);
}

std::shared_ptr<WriterRuntime> writer_runtime() {
    struct Slot {
        ProcessForkGeneration identity;
        std::shared_ptr<WriterRuntime> runtime;
    };
    // Slots are never freed: objects inherited from a parent process may
    // still point at that process's runtime.
    static std::atomic<Slot*> CURRENT{nullptr};
    Slot* slot = CURRENT.load(std::memory_order_acquire);
    // A slot whose fork generation is not this process belongs to a parent process and is replaced
    // with a fresh runtime.
    while (slot == nullptr || !slot->identity.is_current_process()) {
        WriterRuntimeOptions options;
        options.opens_process_circuit = true;
        auto* fresh = new Slot{ProcessForkGeneration::capture(), WriterRuntime::create(std::move(options))};
        // On failure, compare_exchange reloads slot with the winning value, and the loop returns
        // it if it belongs to this process. The losing slot is deleted together with its runtime.
        if (CURRENT.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel)) {
            return fresh->runtime;
        }
        delete fresh;
    }
    return slot->runtime;
}

}  // namespace vemo
