/*
 * Records one trace: each chunk and shared value is first reserved against the writer runtime's
 * resident budget, then sent as a command to a background TraceWriter that is started lazily from
 * the PendingWriter held in the locked CaptureState. Once the capture switches to memory, by
 * request or after a fork, nothing more is sent and chunks live only in their handles. When the
 * runtime's circuit breaker opens, the writer is abandoned and its recovered prefix path, if any,
 * is kept and named in the error. finish takes the writer out of the state, sends the final
 * command, waits for the thread, moves the checksum file and the container into place and syncs
 * the directory.
 */
#include "storage/trace_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "base/internal_error.h"
#include "storage/chunk_sums.h"

namespace vemo {
namespace {

// fetch_add hands each capture a distinct number, so two captures of the same trace id in one
// process get different temporary paths.
std::atomic<std::uint64_t> TEMP_SEQUENCE{0};

std::string circuit_message(const std::optional<std::string>& prefix_path) {
    if (prefix_path) {
        return "Vemo trace writer circuit breaker opened; the capture was abandoned and a recovered prefix is "
               "available at " +
               *prefix_path + ". Tracing is disabled until process restart";
    }
    return "Vemo trace writer circuit breaker opened before a recoverable prefix could be published; the capture was "
           "abandoned. Tracing is disabled until process restart";
}

// Bytes to reserve for a chunk: its buffer's capacity plus 8 per frame, e.g. 100 frames with 4096
// bytes of capacity reserve 4096 + 800 = 4896.
std::uint64_t reservation_size(const SealedChunk& chunk) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Both the product and the sum saturate at the u64 maximum instead of wrapping to a small
    // reservation.
    std::uint64_t ends = chunk.frame_count > MAX / 8 ? MAX : chunk.frame_count * 8;
    std::uint64_t capacity = chunk.bytes->capacity();
    return capacity > MAX - ends ? MAX : capacity + ends;
}

// Opens the directory and fsyncs it so renames made in it reach the disk; open and fsync are
// retried on EINTR, and the descriptor is closed on every path.
StorageResult<void> sync_directory(const std::string& directory) {
    int fd;
    do {
        fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return StorageError::from_errno(errno, "open trace directory " + directory);
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            int err = errno;
            ::close(fd);
            return StorageError::from_errno(err, "sync trace directory " + directory);
        }
    }
    ::close(fd);
    return {};
}

}  // namespace

// E.g. db_path "data/app.db", id "a/b", sequence 7 and pid 42 give data/raw/a_b.vemo and
// data/raw/.a_b.vemo.42.7.tmp; a db_path with no directory part gives ./raw.
TracePaths trace_paths(std::string_view db_path, std::string_view trace_id, std::uint64_t sequence) {
    std::filesystem::path directory = std::filesystem::path(db_path).parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    directory /= "raw";
    // The file stays inside raw/ whatever the id holds.
    std::string name(trace_id);
    for (char& c : name) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    name += ".vemo";
    TracePaths paths;
    paths.final_path = (directory / name).string();
    paths.temp_path =
        (directory / ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(sequence) + ".tmp")).string();
    return paths;
}

// A pending slot starts the writer and stores it; a running one needs nothing; a taken slot
// reports a broken pipe.
StorageResult<void> CaptureState::ensure_writer(const std::shared_ptr<WriterRuntime>& runtime) {
    if (auto* pending = std::get_if<PendingWriter>(&writer)) {
        auto started = TraceWriter::start(*pending, runtime);
        if (!started) {
            return std::move(started).error();
        }
        writer = std::move(started.value());
        return {};
    }
    if (running_writer() != nullptr) {
        return {};
    }
    return broken_pipe("trace writer closed");
}

TraceWriter* CaptureState::running_writer() noexcept {
    auto* running = std::get_if<std::unique_ptr<TraceWriter>>(&writer);
    return running ? running->get() : nullptr;
}

TraceCapture::TraceCapture(std::shared_ptr<WriterRuntime> runtime, std::string final_path,
                           std::shared_ptr<const std::string> temp_path, SharedBytes header_payload)
    : runtime_(std::move(runtime)),
      identity_(ProcessForkGeneration::capture()),
      final_path_(std::move(final_path)),
      temp_path_(std::move(temp_path)),
      snapshot_(std::make_shared<SnapshotFile>(*temp_path_)) {
    // A capture made while the circuit is already open starts closed, so calls reaching the closed
    // check report a broken pipe.
    state_.closed = runtime_->circuit_open();
    state_.writer = PendingWriter{final_path_, std::move(header_payload), temp_path_, snapshot_};
}

std::shared_ptr<TraceCapture> TraceCapture::for_trace(std::string_view db_path, std::string_view trace_id,
                                                      double timestamp) {
    return for_trace(db_path, trace_id, timestamp, writer_runtime());
}

std::shared_ptr<TraceCapture> TraceCapture::for_trace(std::string_view db_path, std::string_view trace_id,
                                                      double timestamp, std::shared_ptr<WriterRuntime> runtime) {
    TracePaths paths = trace_paths(db_path, trace_id, TEMP_SEQUENCE.fetch_add(1, std::memory_order_relaxed));
    auto header = std::make_shared<const ByteBuffer>(encode_header_payload(trace_id, timestamp));
    return std::shared_ptr<TraceCapture>(new TraceCapture(std::move(runtime), std::move(paths.final_path),
                                                          std::make_shared<const std::string>(paths.temp_path),
                                                          std::move(header)));
}

NamedMutexGuard TraceCapture::lock_state() { return lock_plain(state_mutex_); }

void TraceCapture::keep_in_memory() {
    // The exchange makes the switch happen once: only the first caller stops the writer, later
    // calls return at once.
    if (keep_in_memory_.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    std::unique_ptr<TraceWriter> stopped;
    {
        NamedMutexGuard guard = lock_state();
        if (auto* running = std::get_if<std::unique_ptr<TraceWriter>>(&state_.writer)) {
            stopped = std::move(*running);
        }
        // A pending writer is replaced as well, so it can never be started afterwards.
        state_.writer = WriterTaken{};
    }
    // Stops the writer outside the lock; it never needs the lock itself.
    stopped.reset();
}

bool TraceCapture::enter_post_fork_mode() {
    if (identity_.is_current_process()) {
        return false;
    }
    keep_in_memory();
    return true;
}

StorageResult<std::shared_ptr<ChunkHandle>> TraceCapture::commit_chunk(SealedChunk chunk) {
    // Checked on every call, so a forked child switches to memory before it touches the parent's
    // writer.
    enter_post_fork_mode();
    ResidentReservation reservation;
    // The reservation is made before the state lock is taken; if it fails because the circuit
    // opened, the capture is abandoned rather than reporting the reservation error.
    if (!keeps_in_memory()) {
        auto reserved = runtime_->reserve(reservation_size(chunk));
        if (!reserved) {
            if (runtime_->circuit_open()) {
                return abandon_for_circuit();
            }
            return std::move(reserved).error();
        }
        reservation = std::move(reserved.value());
    }
    NamedMutexGuard guard = lock_state();
    if (state_.closed) {
        return broken_pipe("trace writer closed");
    }
    auto handle = std::make_shared<ChunkHandle>(snapshot_, chunk);
    // The capture may have switched to memory between the reservation and the lock; then the
    // handle alone keeps the chunk and nothing is sent.
    if (keeps_in_memory()) {
        return handle;
    }
    ensure(reservation.bytes() != 0, "streaming chunks reserve resident bytes");
    if (StorageResult<void> started = state_.ensure_writer(runtime_); !started) {
        handle->fail(started.error().message);
        return std::move(started).error();
    }
    TraceWriter* writer = state_.running_writer();
    ensure(writer != nullptr, "open writer");
    // A failed send means the writer's job has ended; the handle is failed with the writer's own
    // account of why, and that error is returned.
    if (!writer->send(ChunkCommand{std::move(reservation), handle, std::move(chunk)})) {
        StorageError error = writer->ended_error("trace writer failed");
        handle->fail(error.message);
        return error;
    }
    return handle;
}

// Two locked phases surround the reservation: the first skips reserving when the capture is
// closed, in memory or the id already published; the second checks all three again, because while
// the lock was released another thread may have published the same id or switched to memory. The
// id is marked only after a successful send, so a failed one leaves it unpublished.
StorageResult<void> TraceCapture::publish_value(std::uint32_t id, SharedBytes bytes) {
    enter_post_fork_mode();
    auto mark = [&] {
        if (state_.published.size() <= id) {
            // Grows the bitmap to id + 1 entries; e.g. id 5 on an empty vector makes six entries
            // with only index 5 set.
            state_.published.resize(std::size_t{id} + 1, false);
        }
        state_.published[id] = true;
    };
    auto is_published = [&] { return id < state_.published.size() && state_.published[id]; };
    {
        NamedMutexGuard guard = lock_state();
        if (state_.closed) {
            return broken_pipe("trace writer closed");
        }
        if (keeps_in_memory()) {
            mark();
            return {};
        }
        if (is_published()) {
            return {};
        }
    }
    auto reserved = runtime_->reserve(bytes->size());
    if (!reserved) {
        if (runtime_->circuit_open()) {
            return abandon_for_circuit();
        }
        return std::move(reserved).error();
    }
    ResidentReservation reservation = std::move(reserved.value());
    NamedMutexGuard guard = lock_state();
    if (state_.closed) {
        return broken_pipe("trace writer closed");
    }
    if (is_published()) {
        return {};
    }
    if (keeps_in_memory()) {
        mark();
        return {};
    }
    if (StorageResult<void> started = state_.ensure_writer(runtime_); !started) {
        return started;
    }
    TraceWriter* writer = state_.running_writer();
    ensure(writer != nullptr, "open writer");
    if (!writer->send(ValueCommand{std::move(reservation), id, std::move(bytes)})) {
        return writer->ended_error("trace writer failed");
    }
    mark();
    return {};
}

std::vector<std::uint32_t> TraceCapture::published_value_ids() {
    NamedMutexGuard guard = lock_state();
    std::vector<std::uint32_t> ids;
    // Scanning from index 0 returns the ids in ascending order.
    for (std::size_t i = 0; i < state_.published.size(); ++i) {
        if (state_.published[i]) {
            ensure(i <= std::numeric_limits<std::uint32_t>::max(), "published value IDs are u32");
            ids.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return ids;
}

// Called with the state lock held. Closes the capture, lets a writer abandon its file, and keeps
// the first prefix path any abandon returns; the TimedOut error's message names that prefix when
// there is one.
StorageError TraceCapture::abandon_locked(CaptureState& state, std::unique_ptr<TraceWriter> writer) {
    state.closed = true;
    if (writer) {
        std::optional<std::string> prefix = writer->abandon();
        if (prefix && !state.prefix_path) {
            state.prefix_path = std::move(prefix);
        }
    }
    return StorageError::make(StorageErrorKind::TimedOut, circuit_message(state.prefix_path));
}

StorageError TraceCapture::abandon_for_circuit() {
    NamedMutexGuard guard = lock_state();
    std::unique_ptr<TraceWriter> writer;
    if (auto* running = std::get_if<std::unique_ptr<TraceWriter>>(&state_.writer)) {
        writer = std::move(*running);
    }
    // The slot is emptied whatever it held, pending included, so no writer starts after
    // abandonment.
    state_.writer = WriterTaken{};
    return abandon_locked(state_, std::move(writer));
}

std::optional<std::string> TraceCapture::prefix_path() {
    NamedMutexGuard guard = lock_state();
    return state_.prefix_path;
}

StorageResult<void> TraceCapture::finish(std::vector<ThreadRecord> threads, ByteBuffer metadata,
                                         std::vector<ThreadLayout> layouts) {
    // An open circuit abandons the capture instead of finishing it.
    if (runtime_->circuit_open()) {
        return abandon_for_circuit();
    }
    std::unique_ptr<TraceWriter> writer;
    {
        NamedMutexGuard guard = lock_state();
        if (state_.closed) {
            return broken_pipe("trace writer closed");
        }
        // A pending writer is started here, so a capture that never committed a chunk still gets
        // its file.
        if (StorageResult<void> started = state_.ensure_writer(runtime_); !started) {
            return started;
        }
        auto* running = std::get_if<std::unique_ptr<TraceWriter>>(&state_.writer);
        ensure(running != nullptr, "finish always starts the writer");
        writer = std::move(*running);
        // The writer leaves the state and the capture closes before the lock is released, so later
        // commits and publishes report a broken pipe.
        state_.writer = WriterTaken{};
        state_.closed = true;
    }
    // A writer made before a fork has no thread in this process to join, so it is refused here.
    if (!writer->created_in_this_process()) {
        return broken_pipe("trace writer cannot be finished in a forked child");
    }
    // Checked again because the circuit may have opened while the lock was released.
    if (runtime_->circuit_open()) {
        NamedMutexGuard guard = lock_state();
        return abandon_locked(state_, std::move(writer));
    }
    // When the job already ended (after a write error), the send fails; its
    // own error says more than that it is gone, so that one is reported.
    const bool sent = writer->send(FinishCommand{std::move(threads), std::move(metadata), std::move(layouts)});
    writer->close_commands();
    // A writer that did not exit is abandoned instead of joined.
    if (!writer->wait_exited()) {
        NamedMutexGuard guard = lock_state();
        return abandon_locked(state_, std::move(writer));
    }
    WriterOutcome::Result result = writer->join();
    const std::string temp_sums = chunk_sums_path(writer->temp_path());
    // Any failure deletes the temporary container and its checksum file; a panic is reported
    // before the writer's own error, and that before a failed send.
    if (result.panicked || result.error || !sent) {
        remove_file_quietly(writer->temp_path());
        remove_file_quietly(temp_sums);
        if (result.panicked) {
            return StorageError::make(StorageErrorKind::Other, "trace writer panicked");
        }
        if (result.error) {
            return std::move(*result.error);
        }
        return broken_pipe("trace writer failed");
    }
    // The checksum file goes first, so that a container in place always has
    // its checksums beside it.
    const std::string final_sums = chunk_sums_path(final_path_);
    if (std::rename(temp_sums.c_str(), final_sums.c_str()) != 0) {
        int err = errno;
        remove_file_quietly(temp_sums);
        return StorageError::from_errno(err, "rename trace checksum file to " + final_sums);
    }
    if (std::rename(writer->temp_path().c_str(), final_path_.c_str()) != 0) {
        return StorageError::from_errno(errno, "rename trace file to " + final_path_);
    }
    // Syncing the parent directory after both renames makes the new names durable.
    return sync_directory(std::filesystem::path(final_path_).parent_path().string());
}

}  // namespace vemo
