// One trace being recorded: its destination file, its background writer, the
// shared values already published into it, and whether its chunks stream to
// a temporary file or stay in memory (after a fork, or when told to).
//
// Lock order: frame store, then the capture state ("trace writer" mutex),
// then the writer runtime's resident lock. The writer thread never takes the
// capture state lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/named_mutex.h"
#include "base/storage_error.h"
#include "storage/container_format.h"
#include "storage/fork_identity.h"
#include "storage/frame_chunk.h"
#include "storage/trace_writer.h"
#include "storage/writer_runtime.h"

namespace vemo {

// The writer of a capture: not started yet, running, or gone (finished,
// abandoned, or switched to memory).
struct WriterTaken {};
using WriterSlot = std::variant<PendingWriter, std::unique_ptr<TraceWriter>, WriterTaken>;

struct CaptureState {
    WriterSlot writer;
    bool closed = false;
    std::vector<bool> published;  // by value id
    std::optional<std::string> prefix_path;

    // Starts the writer if it is still pending; "trace writer closed" once
    // it is gone.
    StorageResult<void> ensure_writer(const std::shared_ptr<WriterRuntime>& runtime);
    TraceWriter* running_writer() noexcept;
};

class TraceCapture {
public:
    // A capture of trace `trace_id` whose file will be
    // <directory of db_path>/raw/<trace_id>.vemo.
    static std::shared_ptr<TraceCapture> for_trace(std::string_view db_path, std::string_view trace_id,
                                                   double timestamp);
    // The same on a given runtime (tests use runtimes of their own).
    static std::shared_ptr<TraceCapture> for_trace(std::string_view db_path, std::string_view trace_id,
                                                   double timestamp, std::shared_ptr<WriterRuntime> runtime);

    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    const std::shared_ptr<WriterRuntime>& runtime() const noexcept { return runtime_; }
    const std::string& final_path() const noexcept { return final_path_; }
    const std::string& temp_path() const noexcept { return *temp_path_; }
    bool keeps_in_memory() const noexcept { return keep_in_memory_.load(std::memory_order_seq_cst); }
    bool writer_circuit_is_open() const noexcept { return runtime_->circuit_open(); }

    // Switches to keeping chunks in memory, for good. A running writer is
    // stopped and its temporary file deleted; chunks it already wrote stay
    // readable through the snapshot descriptor.
    void keep_in_memory();

    // True when the capture was made in another process (the parent of a
    // fork); it is then switched to keeping chunks in memory.
    bool enter_post_fork_mode();

    // Hands a sealed chunk over: queued to the writer, or kept in memory.
    // The store marks itself failed on an error.
    StorageResult<std::shared_ptr<ChunkHandle>> commit_chunk(SealedChunk chunk);

    // Records that the trace uses shared value `id` and, when streaming,
    // writes its bytes once.
    StorageResult<void> publish_value(std::uint32_t id, SharedBytes bytes);
    std::vector<std::uint32_t> published_value_ids();

    // The error to report once the circuit breaker opened; closes the
    // capture and keeps what was written as a recoverable prefix.
    StorageError abandon_for_circuit();

    // Writes the trace's end (thread records, metadata, index, footer),
    // syncs the file and moves it to its final path.
    StorageResult<void> finish(std::vector<ThreadRecord> threads, ByteBuffer metadata,
                               std::vector<ThreadLayout> layouts);

    std::optional<std::string> prefix_path();

private:
    TraceCapture(std::shared_ptr<WriterRuntime> runtime, std::string final_path,
                 std::shared_ptr<const std::string> temp_path, SharedBytes header_payload);

    NamedMutexGuard lock_state();
    StorageError abandon_locked(CaptureState& state, std::unique_ptr<TraceWriter> writer);

    NamedMutex state_mutex_{"trace writer"};
    CaptureState state_;  // guarded by state_mutex_
    std::shared_ptr<WriterRuntime> runtime_;
    ProcessForkGeneration identity_;
    std::atomic<bool> keep_in_memory_{false};
    std::string final_path_;
    std::shared_ptr<const std::string> temp_path_;
    std::shared_ptr<SnapshotFile> snapshot_;
};

// The final and temporary paths of a trace: <dir of db_path or
// ".">/raw/<trace_id>.vemo and, beside it, .<file name>.<pid>.<n>.tmp.
struct TracePaths {
    std::string final_path;
    std::string temp_path;
};
TracePaths trace_paths(std::string_view db_path, std::string_view trace_id, std::uint64_t sequence);

}  // namespace vemo
