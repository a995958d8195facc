// The process-wide writer runtime: the resident budget that bounds the bytes
// waiting for background writers, and the circuit breaker that stops tracing
// when a writer stops making progress while the budget is full.
//
// Producers reserve bytes before queueing a chunk or value; the writer
// releases the reservation once the bytes are written. Lock order: frame
// store, capture state, then the runtime's resident lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/named_mutex.h"
#include "base/storage_error.h"

namespace vemo {

inline constexpr std::uint64_t RESIDENT_BUDGET = 16 * 1024 * 1024;
inline constexpr std::uint64_t RESERVATION_OVERHEAD = 256;

struct WriterRuntimeOptions {
    // How long a producer waits for a full budget to make progress before
    // the circuit opens.
    std::chrono::steady_clock::duration stall_timeout = std::chrono::seconds(30);
    // Opening this runtime's circuit also opens the process-wide one.
    bool opens_process_circuit = false;
    // A seam for fault tests: the writers of captures on this runtime call it
    // before every write to their trace file, with the file position and the
    // length; a non-zero result is an errno the write then fails with. It may
    // block, like a stalled disk.
    std::function<int(std::uint64_t position, std::size_t length)> before_write;
};

class WriterRuntime;

// Granted resident bytes, given back when the reservation is dropped.
class ResidentReservation {
public:
    ResidentReservation() = default;
    ResidentReservation(ResidentReservation&& other) noexcept
        : runtime_(std::move(other.runtime_)), bytes_(other.bytes_), completed_(other.completed_) {}
    ResidentReservation& operator=(ResidentReservation&& other) noexcept {
        if (this != &other) {
            release();
            runtime_ = std::move(other.runtime_);
            bytes_ = other.bytes_;
            completed_ = other.completed_;
        }
        return *this;
    }
    ~ResidentReservation() { release(); }

    std::uint64_t bytes() const noexcept { return bytes_; }
    // The writer has written the data: releasing now counts as progress.
    void complete() noexcept { completed_ = true; }
    void release() noexcept;

private:
    friend class WriterRuntime;
    ResidentReservation(std::shared_ptr<WriterRuntime> runtime, std::uint64_t bytes)
        : runtime_(std::move(runtime)), bytes_(bytes) {}

    std::shared_ptr<WriterRuntime> runtime_;
    std::uint64_t bytes_ = 0;
    bool completed_ = false;
};

class WriterRuntime : public std::enable_shared_from_this<WriterRuntime> {
public:
    static std::shared_ptr<WriterRuntime> create(WriterRuntimeOptions options = {});

    const WriterRuntimeOptions& options() const noexcept { return options_; }
    bool circuit_open() const noexcept { return circuit_open_.load(std::memory_order_seq_cst); }

    // Reserves `bytes` plus 256 bytes of overhead. Waits while other bytes
    // are resident and the total would exceed 16 MiB; a wait that sees no
    // progress for the stall timeout opens the circuit. A reservation is
    // always granted when nothing is resident, whatever its size.
    StorageResult<ResidentReservation> reserve(std::uint64_t bytes);

    std::uint64_t resident_bytes();
    std::uint64_t progress();

    // Writer side: marks `exited` under the resident lock and wakes waiters.
    void mark_exited(std::atomic<bool>& exited);
    // Waits until `exited` is set (true) or the circuit opens (false).
    bool wait_exited(const std::atomic<bool>& exited);

private:
    friend class ResidentReservation;
    explicit WriterRuntime(WriterRuntimeOptions options);
    void release(std::uint64_t bytes, bool completed) noexcept;
    void open_circuit_locked();
    std::unique_lock<std::mutex> lock_resident();

    WriterRuntimeOptions options_;
    NamedMutex resident_mutex_{"resident budget", "resident budget poisoned"};
    std::uint64_t resident_bytes_ = 0;  // guarded by resident_mutex_
    std::uint64_t progress_ = 0;        // guarded by resident_mutex_
    std::condition_variable changed_;
    std::atomic<bool> circuit_open_{false};
};

// The runtime of the current process, created on first use. A forked child
// gets a fresh one: the parent's resident bytes belong to writer threads the
// child does not have, and would never be released there.
std::shared_ptr<WriterRuntime> writer_runtime();

// timed-out "Vemo trace writer stopped making progress while its resident
// queue was full; tracing is disabled until process restart".
StorageError writer_stalled_error();

}  // namespace vemo
