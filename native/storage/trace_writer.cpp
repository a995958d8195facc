/*
 * Runs a capture's file writing on a writer thread and lets the capture start it, feed it, join it
 * or give up on it. TraceWriter::start creates the temporary file, hands the writing descriptor to
 * a TraceWriterJob and a separate read descriptor to the snapshot. The job writes the header, then
 * value and chunk records in queue order, and on the finish command a trailer and a checksum file.
 * The capture and the job share the exit state, the keep-file flag and the WriterOutcome slot,
 * which the job fills last and join takes once.
 */
#include "storage/trace_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/internal_error.h"
#include "storage/chunk_sums.h"
#include "storage/positioned_writer.h"
#include "storage/writer_thread.h"

namespace vemo {
namespace {

// The job: writes the file header, then one record per command, until the
// finish command or until the queue closes.
class TraceWriterJob final : public WriterJob {
public:
    // out_ is built from the parameters runtime and temp_path before they are moved into members,
    // which works only because out_ is declared before runtime_ and temp_path_.
    TraceWriterJob(CommandQueue::Receiver commands, int fd, SharedBytes header_payload,
                   std::shared_ptr<WriterRuntime> runtime, std::shared_ptr<WriterExitState> exit_state,
                   std::shared_ptr<const std::string> temp_path, std::shared_ptr<std::atomic<bool>> keep_file,
                   std::shared_ptr<WriterOutcome> outcome)
        : commands_(std::move(commands)),
          out_(fd, *temp_path, runtime->options().before_write),
          header_payload_(std::move(header_payload)),
          runtime_(std::move(runtime)),
          exit_state_(std::move(exit_state)),
          temp_path_(std::move(temp_path)),
          keep_file_(std::move(keep_file)),
          outcome_(std::move(outcome)) {}

    // Any exception becomes `panicked` instead of leaving the thread. The file is closed and the
    // exit marked before the outcome is set, so a join that returns finds both already done.
    void run() noexcept override {
        WriterOutcome::Result result;
        try {
            StorageResult<void> written = write_all();
            if (!written) {
                result.error = std::move(written).error();
            }
        } catch (...) {
            result.panicked = true;
            // Nothing more will be written: chunks still queued must not
            // look as if they were on their way to the file.
            try {
                fail_queued("trace writer panicked");
            } catch (...) {
            }
        }
        out_.close();
        runtime_->mark_exited(exit_state_->exited);
        outcome_->set(std::move(result));
    }

private:
    // The header is flushed before the first command, and durable_len starts at its length. After
    // that it moves only after a flushed chunk, so an unflushed value record counts toward it once
    // a later chunk flush covers it. A failed record fails every chunk still queued before the
    // error is returned.
    StorageResult<void> write_all() {
        StorageResult<void> started = write_file_header(out_, header_payload_->bytes());
        if (started) {
            started = out_.flush();
        }
        if (!started) {
            fail_queued(started.error().message);
            return started;
        }
        exit_state_->durable_len.store(out_.position(), std::memory_order_seq_cst);
        while (std::optional<WriterCommand> command = commands_.receive()) {
            if (auto* chunk = std::get_if<ChunkCommand>(&*command)) {
                StorageResult<void> written = write_chunk_command(*chunk);
                if (!written) {
                    return written;
                }
            } else if (auto* value = std::get_if<ValueCommand>(&*command)) {
                auto written = write_record(out_, RecordKind::Value, 0, value->id, 1, value->bytes->bytes());
                if (!written) {
                    fail_queued(written.error().message);
                    return std::move(written).error();
                }
                entries_.push_back(written->entry);
                value->reservation.complete();
                value->reservation.release();
            } else {
                return finish(std::get<FinishCommand>(*command));
            }
        }
        // Reached when the sending end was dropped without a finish command. The file is deleted
        // unless abandon set keep_file first, and the result is a broken pipe.
        out_.close();
        if (!keep_file_->load(std::memory_order_seq_cst)) {
            remove_file_quietly(*temp_path_);
        }
        return broken_pipe("trace capture abandoned");
    }

    // A chunk counts as written only after both the write and the flush succeed; otherwise its
    // handle and every queued chunk fail with the same message. On success the handle gets the
    // payload's offset past the record header, the checksum entry is kept for the sums file, and
    // the chunk bytes are dropped before the reservation ends.
    StorageResult<void> write_chunk_command(ChunkCommand& command) {
        auto written = write_chunk(out_, command.chunk);
        StorageResult<void> flushed;
        if (written) {
            flushed = out_.flush();
        }
        if (!written || !flushed) {
            StorageError error = written ? std::move(flushed).error() : std::move(written).error();
            command.handle->fail(error.message);
            fail_queued(error.message);
            return error;
        }
        command.handle->mark_written(written->entry.offset + RECORD_HEADER_SIZE, written->first_frame_offset);
        exit_state_->durable_len.store(out_.position(), std::memory_order_seq_cst);
        entries_.push_back(written->entry);
        sums_.push_back(ChunkSum{written->entry.offset, written->entry.payload_len, written->payload_crc});
        command.chunk.bytes.reset();
        command.reservation.complete();
        command.reservation.release();
        return {};
    }

    // Ends the container, then writes its checksum file beside it (under
    // the temporary name; the capture moves both into place).
    StorageResult<void> finish(FinishCommand& command) {
        // The container is flushed and synced before the checksum file is written, and the value
        // write_trailer returns is passed into the sums encoding.
        StorageResult<std::uint64_t> total =
            write_trailer(out_, entries_, command.threads, command.metadata.bytes(), command.layouts);
        if (!total) {
            return std::move(total).error();
        }
        StorageResult<void> written = out_.flush();
        if (written) {
            written = out_.sync();
        }
        if (!written) {
            return written;
        }
        ByteBuffer sums = encode_chunk_sums(header_payload_->bytes(), *total, sums_);
        return write_whole_file(chunk_sums_path(*temp_path_), sums.bytes());
    }

    // Closes the queue and fails every chunk still in it with `text`; the
    // other commands are dropped, releasing their reservations.
    void fail_queued(const std::string& text) {
        for (WriterCommand& command : commands_.close_and_drain()) {
            if (auto* chunk = std::get_if<ChunkCommand>(&command)) {
                chunk->handle->fail(text);
            }
        }
    }

    CommandQueue::Receiver commands_;
    PositionedWriter out_;
    SharedBytes header_payload_;
    std::shared_ptr<WriterRuntime> runtime_;
    std::shared_ptr<WriterExitState> exit_state_;
    std::shared_ptr<const std::string> temp_path_;
    std::shared_ptr<std::atomic<bool>> keep_file_;
    std::shared_ptr<WriterOutcome> outcome_;
    std::vector<IndexEntry> entries_;
    std::vector<ChunkSum> sums_;
};

// Retries only an open interrupted by a signal; any other failure returns -1 with errno set.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// The loop resumes after short or interrupted writes, and a write returning 0 is reported as EIO
// so it cannot spin. A failed write or sync closes the descriptor and removes the partial file,
// and success needs fsync to succeed.
StorageResult<void> write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return StorageError::from_errno(errno, "create " + path);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            remove_file_quietly(path);
            return StorageError::from_errno(err, "write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    int synced;
    do {
        synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    int err = synced != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) {
        remove_file_quietly(path);
        return StorageError::from_errno(err, "sync " + path);
    }
    return {};
}

void remove_file_quietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

void WriterOutcome::set(Result result) {
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        done_ = true;
    }
    done_changed_.notify_all();
}

// The once-only check runs before the wait, so a second join fails at once instead of blocking.
WriterOutcome::Result WriterOutcome::join() {
    std::unique_lock lock(mutex_);
    ensure(!taken_, "writer joined once");
    done_changed_.wait(lock, [&] { return done_; });
    taken_ = true;
    return std::move(result_);
}

// Leaves the result in place, so ended_error can still report it before the capture joins.
std::optional<StorageError> WriterOutcome::ended_with() {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [&] { return done_; });
    if (taken_) {
        return std::nullopt;
    }
    return result_.error;
}

// A final path with no directory part gives an empty parent, so no directory is created. O_EXCL
// turns an existing temporary file into an error instead of overwriting it. The read descriptor is
// installed in the snapshot only after the job runs, so a failed start closes it and removes the
// file.
StorageResult<std::unique_ptr<TraceWriter>> TraceWriter::start(const PendingWriter& pending,
                                                               std::shared_ptr<WriterRuntime> runtime) {
    std::filesystem::path directory = std::filesystem::path(pending.final_path).parent_path();
    if (!directory.empty()) {
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error) {
            return StorageError::from_errno(error.value(), "create trace directory " + directory.string());
        }
    }
    const std::string& temp_path = *pending.temp_path;
    int fd = open_retrying(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return StorageError::from_errno(errno, "create trace file " + temp_path);
    }
    int read_fd = open_retrying(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (read_fd < 0) {
        int err = errno;
        ::close(fd);
        remove_file_quietly(temp_path);
        return StorageError::from_errno(err, "open trace file " + temp_path);
    }

    std::unique_ptr<TraceWriter> writer(new TraceWriter());
    auto [sender, receiver] = CommandQueue::open();
    writer->commands_ = std::move(sender);
    writer->temp_path_ = pending.temp_path;
    writer->runtime_ = runtime;
    writer->exit_state_ = std::make_shared<WriterExitState>();
    writer->keep_file_ = std::make_shared<std::atomic<bool>>(false);
    writer->outcome_ = std::make_shared<WriterOutcome>();
    // Lets the destructor tell a forked child, where the writer thread does not run, from the
    // creating process.
    writer->creator_pid_ = ::getpid();

    auto job = std::make_unique<TraceWriterJob>(std::move(receiver), fd, pending.header_payload, std::move(runtime),
                                                writer->exit_state_, pending.temp_path, writer->keep_file_,
                                                writer->outcome_);
    StorageResult<void> started = run_on_writer_thread(std::move(job));
    if (!started) {
        ::close(read_fd);
        remove_file_quietly(temp_path);
        // Nothing runs: the destructor must not wait for it.
        writer->outcome_.reset();
        return std::move(started).error();
    }
    pending.snapshot->install(read_fd);
    return writer;
}

bool TraceWriter::created_in_this_process() const noexcept { return creator_pid_ == ::getpid(); }

bool TraceWriter::send(WriterCommand&& command) { return commands_.send(std::move(command)); }

StorageError TraceWriter::ended_error(const char* message) {
    if (outcome_) {
        if (std::optional<StorageError> error = outcome_->ended_with()) {
            return broken_pipe(std::string(message) + ": " + error->message);
        }
    }
    return broken_pipe(message);
}

bool TraceWriter::wait_exited() { return runtime_->wait_exited(exit_state_->exited); }

// outcome_ is moved out before joining, so a second join fails the ensure and the destructor
// returns early.
WriterOutcome::Result TraceWriter::join() {
    ensure(outcome_ != nullptr, "writer joined once");
    std::shared_ptr<WriterOutcome> outcome = std::move(outcome_);
    return outcome->join();
}

// keep_file is set before the queue is closed, so a job that sees the queue end keeps the file. A
// prefix is reported only once durable_len is above zero, meaning at least the flushed header is
// in the file, and later calls return the same path.
std::optional<std::string> TraceWriter::abandon() {
    keep_file_->store(true, std::memory_order_seq_cst);
    commands_.reset();
    outcome_.reset();
    if (!prefix_path_ && exit_state_->durable_len.load(std::memory_order_seq_cst) > 0) {
        prefix_path_ = *temp_path_;
    }
    return prefix_path_;
}

// In a forked child the queue is forgotten and the outcome's shared pointer is moved into a heap
// copy that is never freed, so the child never destroys the WriterOutcome. In the creating
// process, a writer already joined or never started has no outcome and stops here.
TraceWriter::~TraceWriter() {
    if (!created_in_this_process()) {
        commands_.forget();
        if (outcome_) {
            new std::shared_ptr<WriterOutcome>(std::move(outcome_));
        }
        return;
    }
    if (!outcome_) {
        return;
    }
    bool exited = false;
    // With the circuit closed, the queue is dropped and the job awaited; if it ended, or the
    // circuit still reads closed, it is joined with errors swallowed and the unfinished file
    // deleted. An open circuit, before or during the wait, leads to abandon, which keeps the file.
    if (!runtime_->circuit_open()) {
        commands_.reset();
        exited = wait_exited();
    }
    if (exited || !runtime_->circuit_open()) {
        try {
            join();
        } catch (...) {
        }
        remove_file_quietly(*temp_path_);
        return;
    }
    abandon();
}

}  // namespace vemo
