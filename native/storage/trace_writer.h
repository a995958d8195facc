// The background writer of one capture: a job on a writer thread that
// receives commands in order (shared values, frame chunks, and finally the
// trace's end) and appends them as records to the capture's temporary
// container file. The traced program's threads never write files; they only
// queue commands.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/storage_error.h"
#include "storage/channel.h"
#include "storage/container_format.h"
#include "storage/frame_chunk.h"
#include "storage/writer_runtime.h"

namespace vemo {

struct ValueCommand {
    ResidentReservation reservation;
    std::uint32_t id = 0;
    SharedBytes bytes;
};

struct ChunkCommand {
    ResidentReservation reservation;
    std::shared_ptr<ChunkHandle> handle;
    SealedChunk chunk;
};

struct FinishCommand {
    std::vector<ThreadRecord> threads;
    ByteBuffer metadata;
    std::vector<ThreadLayout> layouts;
};

using WriterCommand = std::variant<ValueCommand, ChunkCommand, FinishCommand>;
using CommandQueue = Channel<WriterCommand>;

// What the writer job shares with its capture while it runs.
struct WriterExitState {
    std::atomic<std::uint64_t> durable_len{0};  // bytes of the file known written
    std::atomic<bool> exited{false};            // set under the runtime's resident lock
};

// The job's result slot.
class WriterOutcome {
public:
    struct Result {
        bool panicked = false;
        std::optional<StorageError> error;
    };

    void set(Result result);
    // Blocks until the job is done and takes its result; a second join is
    // the internal error "writer joined once".
    Result join();
    // Blocks until the job is done and returns a copy of the error it ended
    // with, without taking the result; none when it ended without one or
    // the result was taken.
    std::optional<StorageError> ended_with();

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;   // guarded by mutex_
    bool taken_ = false;  // guarded by mutex_
    Result result_;       // guarded by mutex_
};

// A capture's writer before it starts: where the file goes and what the
// header says.
struct PendingWriter {
    std::string final_path;
    SharedBytes header_payload;
    std::shared_ptr<const std::string> temp_path;
    std::shared_ptr<SnapshotFile> snapshot;
};

// A running writer, held by its capture.
class TraceWriter {
public:
    // Creates the directory and the temporary file (exclusively), installs
    // the snapshot's read descriptor and starts the job on a writer thread.
    static StorageResult<std::unique_ptr<TraceWriter>> start(const PendingWriter& pending,
                                                             std::shared_ptr<WriterRuntime> runtime);
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    // Dropping a writer that was not finished stops it: in the creating
    // process it closes the queue, waits for the job to end and deletes the
    // temporary file (or, when the circuit breaker opened, keeps it as a
    // prefix); in a forked child it forgets the queue without touching it.
    ~TraceWriter();

    const std::string& temp_path() const noexcept { return *temp_path_; }
    bool created_in_this_process() const noexcept;

    // Queues a command; false when the job has ended.
    bool send(WriterCommand&& command);
    // Why a send failed: a broken pipe with `message`, followed by the
    // error the job ended with when there was one (a write error of the
    // file, say). Only for a job that has ended, as a failed send shows.
    StorageError ended_error(const char* message);
    // Drops the sending end; the job ends after the commands already queued.
    void close_commands() noexcept { commands_.reset(); }
    // Waits until the job has ended (true) or the circuit opened (false).
    bool wait_exited();
    WriterOutcome::Result join();

    // Gives up on the job after the circuit breaker opened: the temporary
    // file is kept, the queue is closed and the outcome forgotten. Returns
    // the temporary path when some of the file was already written, the
    // recoverable prefix.
    std::optional<std::string> abandon();

private:
    TraceWriter() = default;

    CommandQueue::Sender commands_;
    std::optional<std::string> prefix_path_;
    std::shared_ptr<const std::string> temp_path_;
    std::shared_ptr<WriterRuntime> runtime_;
    std::shared_ptr<WriterExitState> exit_state_;
    std::shared_ptr<std::atomic<bool>> keep_file_;
    std::shared_ptr<WriterOutcome> outcome_;
    pid_t creator_pid_ = 0;
};

// Creates or replaces `path` with `bytes` and syncs it; on failure the file
// is removed.
StorageResult<void> write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Deletes `path`, ignoring errors.
void remove_file_quietly(const std::string& path) noexcept;

}  // namespace vemo
