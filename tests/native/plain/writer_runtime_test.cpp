// The resident budget, the circuit breaker and the recovered prefix, the
// writer threads, and real file-system failures under the writer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "storage/frame_store.h"
#include "storage/writer_circuit.h"
#include "storage/writer_thread.h"
#include "support/container_reader.h"
#include "support/storage_fixtures.h"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::frame_record;
using testing::read_file;
using testing::TempDir;
using testing::test_runtime;

// The exact error text a timed-out reservation returns; once the circuit is open, every later
// reservation returns this same text.
constexpr const char* STALLED =
    "Vemo trace writer stopped making progress while its resident queue was full; tracing is disabled until process "
    "restart";

// A 40 MiB request with nothing resident is granted at once. It is charged 256 bytes above the
// request, so 41,943,040 becomes 41,943,296 in both bytes() and resident_bytes().
TEST(WriterRuntime, GrantsAnyReservationWhenNothingIsResident) {
    auto runtime = test_runtime(50ms);
    {
        auto huge = runtime->reserve(40 * 1024 * 1024);
        ASSERT_TRUE(huge.ok());
        EXPECT_EQ(huge->bytes(), 40u * 1024 * 1024 + 256);
        EXPECT_EQ(runtime->resident_bytes(), 40u * 1024 * 1024 + 256);
    }
    // Destroying the reservation at the end of the inner scope returns all of its bytes, and a
    // granted request never trips the breaker.
    EXPECT_EQ(runtime->resident_bytes(), 0u);
    EXPECT_FALSE(runtime->circuit_open());
}

TEST(WriterRuntime, StallOpensTheCircuitForGood) {
    auto runtime = test_runtime(100ms);
    // Holding the budget minus 1,000 bytes leaves too little for 2,000 bytes. That reservation
    // waits out the 100 ms stall timeout, then fails with TimedOut and opens this runtime's
    // circuit.
    auto held = runtime->reserve(RESIDENT_BUDGET - 1000);
    ASSERT_TRUE(held.ok());
    auto stalled = runtime->reserve(2000);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind, StorageErrorKind::TimedOut);
    EXPECT_EQ(stalled.error().message, STALLED);
    EXPECT_TRUE(runtime->circuit_open());
    EXPECT_FALSE(writer_circuit_open());  // a test runtime leaves the process flag alone
    // Freeing the held bytes does not close the circuit again. Even a 1-byte request is refused
    // with the same stalled message.
    held->release();
    auto after = runtime->reserve(1);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message, STALLED);
}

TEST(WriterRuntime, ProgressStartsTheStallDeadlineOver) {
    auto runtime = test_runtime(600ms);
    // With the budget minus 100,000 bytes held, at most 100,000 bytes are ever free, even after
    // all 40 small reservations go. The waiter's 200,000-byte request cannot fit until `big` is
    // released.
    auto big = runtime->reserve(RESIDENT_BUDGET - 100'000);
    ASSERT_TRUE(big.ok());
    std::vector<ResidentReservation> small;
    for (int i = 0; i < 40; ++i) {
        auto r = runtime->reserve(1000);
        ASSERT_TRUE(r.ok());
        small.push_back(std::move(r.value()));
    }
    // The waiter blocks inside reserve() on another thread while this thread keeps completing and
    // releasing the small reservations.
    auto waiter = std::async(std::launch::async, [&] { return runtime->reserve(200'000); });
    // Completed writes every 40 ms for well over the stall timeout; the
    // waiter still cannot fit but must not give up.
    auto started = std::chrono::steady_clock::now();
    for (auto& r : small) {
        std::this_thread::sleep_for(40ms);
        // Each complete() plus release() counts as writer progress. 40 rounds of 40 ms take about
        // 1,600 ms, well past the 600 ms timeout, yet the waiter must keep waiting rather than
        // time out.
        r.complete();
        r.release();
    }
    // Proves that the loop outlasted the stall timeout more than twice over, so only the restarted
    // deadline can explain the closed circuit.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(runtime->circuit_open());
    // Releasing the large reservation finally makes room, and the waiter's pending reserve()
    // succeeds.
    big->release();
    auto granted = waiter.get();
    ASSERT_TRUE(granted.ok()) << granted.error().message;
    EXPECT_FALSE(runtime->circuit_open());
}

// Blocks every write after the first `free_writes` until released.
class WriteGate {
public:
    // `free_writes` is how many calls pass straight through before the gate starts blocking.
    explicit WriteGate(int free_writes) : free_writes_(free_writes) {}
    // Used as a before-write hook that gets the file position and length and returns 0 to let the
    // write go ahead. The first `free_writes_` calls pass at once. Each later call counts itself
    // as blocked, wakes wait_blocked(), and sleeps until open(). After open(), no call blocks.
    int operator()(std::uint64_t, std::size_t) {
        std::unique_lock lock(mutex_);
        if (free_writes_ > 0) {
            --free_writes_;
            return 0;
        }
        ++blocked_;
        changed_.notify_all();
        // The predicate form rechecks `open_` after spurious wakeups. notify_all is used because
        // blocked writers and wait_blocked() share the one condition variable.
        changed_.wait(lock, [&] { return open_; });
        return 0;
    }
    // Releases every blocked call and all future ones. The gate never closes again.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns once at least one call has blocked at the gate.
    void wait_blocked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return blocked_ > 0; });
    }

private:
    // Guards `free_writes_`, `blocked_` and `open_`, which the writer thread and the test thread
    // both touch.
    std::mutex mutex_;
    std::condition_variable changed_;
    int free_writes_;
    int blocked_ = 0;
    bool open_ = false;
};

// A runtime whose writes pass through `gate`.
std::shared_ptr<WriterRuntime> gated_runtime(std::shared_ptr<WriteGate> gate, std::chrono::milliseconds stall) {
    WriterRuntimeOptions options;
    options.stall_timeout = stall;
    // The lambda holds its own shared_ptr copy, so the gate lives as long as the runtime keeps the
    // callback.
    options.before_write = [gate](std::uint64_t at, std::size_t n) { return (*gate)(at, n); };
    return WriterRuntime::create(std::move(options));
}

// Appends 100 kB frames to `store` until an append is refused, and returns
// its error (fails the test when a thousand frames fit).
StorageError append_until_refused(FrameStore& store) {
    // Caps the loop at 1,000 frames of 100 kB, about 100 MB, so a budget that never fills ends the
    // test instead of looping forever.
    for (std::uint64_t i = 0; i < 1000; ++i) {
        auto appended = store.append_serialized(frame_record(1, i, 100'000).bytes());
        if (!appended.ok()) {
            // Returns the first refusal's error. Frames before it were accepted.
            return std::move(appended).error();
        }
    }
    ADD_FAILURE() << "the budget never filled";
    // The returned default error only keeps the function total. The ADD_FAILURE above already
    // failed the test.
    return StorageError{};
}

TEST(WriterRuntime, StalledWriterAbandonsTheCaptureAndKeepsThePrefix) {
    TempDir dir;
    // Three writes: the file header, then the first chunk's header and
    // length table, then its frames.
    auto gate = std::make_shared<WriteGate>(3);
    // The short 150 ms stall timeout makes the blocked fourth write trip the breaker quickly.
    auto runtime = gated_runtime(gate, 150ms);
    auto capture = TraceCapture::for_trace(dir.db(), "trc_STALL", 0.0, runtime);
    const std::string temp_path = capture->temp_path();
    // Two stores on one capture, with tokens 1 and 2, share the capture's writer and its failure
    // state.
    FrameStore store(capture, 1);
    FrameStore other(capture, 2);
    ASSERT_TRUE(other.append_serialized(frame_record(2, 0).bytes()).ok());

    // Frames keep queuing behind the blocked write until the resident budget fills. The next
    // append then waits out the stall and is refused.
    StorageError error = append_until_refused(store);
    EXPECT_EQ(error.kind, StorageErrorKind::TimedOut);
    // Three writes got through, so the file holds a header and the message names the temp file as
    // the recovered prefix.
    EXPECT_EQ(error.message,
              "Vemo trace writer circuit breaker opened; the capture was abandoned and a recovered prefix is available "
              "at " + temp_path + ". Tracing is disabled until process restart");
    EXPECT_TRUE(runtime->circuit_open());
    EXPECT_TRUE(store.writer_failed());
    EXPECT_EQ(capture->prefix_path(), temp_path);

    // Another store of the capture gets the same answer at its next commit.
    auto next = other.seal();
    // The failure is recorded on the capture, so the untouched store's commit reports the
    // identical message.
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message, error.message);
    auto finished = capture->finish({}, ByteBuffer(), {});
    EXPECT_EQ(finished.error().message, error.message);

    // The writer drains what was queued, keeps the file and ends.
    gate->open();
    capture.reset();
    ASSERT_TRUE(fs::exists(temp_path));
    std::string prefix = read_file(temp_path);
    testing::ParsedContainer header;
    std::uint64_t at = 0;
    // Parses the header of the prefix file and sets `at` to the first byte after the header
    // payload, where records begin.
    testing::read_file_header(std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()), header,
                              at);
    EXPECT_EQ(header.trace_id, "trc_STALL");
    // The first record must be a chunk (kind 1) whose first frame is store 1's first 100 kB frame,
    // byte for byte.
    auto first = testing::read_record(std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()), at);
    EXPECT_EQ(first.kind, 1);
    EXPECT_EQ(testing::chunk_frames(first)[0], frame_record(1, 0, 100'000).view());
}

TEST(WriterRuntime, CaptureAbandonedBeforeAnythingWasWrittenHasNoPrefix) {
    TempDir dir;
    // A gate with no free writes blocks even the file header. Nothing recoverable exists, so the
    // message differs and there is no prefix path.
    auto gate = std::make_shared<WriteGate>(0);  // not even the header
    auto runtime = gated_runtime(gate, 100ms);
    auto capture = TraceCapture::for_trace(dir.db(), "trc_NOPREFIX", 0.0, runtime);
    FrameStore store(capture, 1);
    StorageError error = append_until_refused(store);
    EXPECT_EQ(error.message,
              "Vemo trace writer circuit breaker opened before a recoverable prefix could be published; the capture "
              "was abandoned. Tracing is disabled until process restart");
    EXPECT_FALSE(capture->prefix_path().has_value());
    // A capture made after the circuit opened starts closed.
    auto later = TraceCapture::for_trace(dir.db(), "trc_LATER", 0.0, runtime);
    auto published = later->publish_value(0, std::make_shared<ByteBuffer>());
    EXPECT_EQ(published.error().kind, StorageErrorKind::BrokenPipe);
    EXPECT_EQ(published.error().message, "trace writer closed");
    // Opening the gate lets the blocked writer finish, so it is not left waiting when the test
    // ends.
    gate->open();
}

// The process-wide flag is never cleared, so this runs in a child process.
TEST(WriterRuntime, OpeningARuntimeOfTheProcessKindOpensTheProcessCircuit) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork in a threaded process under ThreadSanitizer";
#endif
    // The child gets its own copy of the process flag. Opening it there leaves the parent's flag
    // closed, which the parent checks below.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // writer_runtime() must return the same shared runtime on both calls, and the child starts
        // with the process circuit closed.
        bool ok = writer_runtime() == writer_runtime() && !writer_circuit_open();
        WriterRuntimeOptions options;
        options.stall_timeout = 50ms;
        options.opens_process_circuit = true;
        auto runtime = WriterRuntime::create(std::move(options));
        // Holding the whole budget makes the 1,000-byte reservation stall for 50 ms and fail.
        // Because this runtime opens the process circuit, the process-wide flag becomes set.
        auto held = runtime->reserve(RESIDENT_BUDGET);
        ok = ok && held.ok() && !runtime->reserve(1000).ok() && writer_circuit_open();
        // Runtimes and captures made afterwards start with the circuit open.
        WriterRuntimeOptions later;
        later.opens_process_circuit = true;
        // A runtime created after the flag is set starts with its circuit open, without any stall.
        ok = ok && WriterRuntime::create(std::move(later))->circuit_open();
        // _exit skips the test framework's teardown in the child. The result reaches the parent
        // only through the exit status.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(writer_circuit_open());
}

// A job that notes which writer thread ran it.
class ProbeJob final : public WriterJob {
public:
    explicit ProbeJob(std::promise<std::pair<std::uint64_t, std::string>> done) : done_(std::move(done)) {}
    // Records the name of the thread running the job, via pthread_getname_np into a zeroed 32-byte
    // buffer, together with current_writer_thread_id(), and fulfils the promise with both.
    void run() noexcept override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        done_.set_value({current_writer_thread_id(), name});
    }

private:
    std::promise<std::pair<std::uint64_t, std::string>> done_;
};

// Submits one ProbeJob and blocks until a writer thread has run it, returning that thread's id and
// name.
std::pair<std::uint64_t, std::string> run_probe() {
    std::promise<std::pair<std::uint64_t, std::string>> promise;
    auto future = promise.get_future();
    EXPECT_TRUE(run_on_writer_thread(std::make_unique<ProbeJob>(std::move(promise))).ok());
    return future.get();
}

TEST(WriterThreads, IdleWriterIsReusedUnlessDisabled) {
    // The reuse switch is process-wide, so its value is saved here and restored at the end for
    // other tests.
    std::atomic<bool>& reuse = reuse_save_workers();
    const bool saved = reuse.load();
    reuse = true;
    auto [first, name] = run_probe();
    EXPECT_EQ(name, "vemo-v3-writer");
    EXPECT_NE(first, 0u);
    // After a job, the thread parks idle. eventually() polls until the parked id matches the
    // thread that ran the first probe.
    ASSERT_TRUE(testing::eventually([&] { return parked_writer_thread_id() == first; }));
    // With reuse on, the next job goes to the parked thread rather than a new one.
    EXPECT_EQ(run_probe().first, first);
    ASSERT_TRUE(testing::eventually([&] { return parked_writer_thread_id() == first; }));

    reuse = false;
    // With reuse off, the already-parked thread still takes this job but does not park again, so
    // the following job needs a new thread.
    EXPECT_EQ(run_probe().first, first);  // the parked thread runs once more, then ends
    auto next = run_probe().first;
    EXPECT_NE(next, first);
    // Gives the non-reused thread time to exit, after which no thread is parked and the next probe
    // runs on yet another new thread.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(parked_writer_thread_id(), 0u);
    EXPECT_NE(run_probe().first, next);
    reuse = saved;
}

TEST(WriterThreads, ReuseSettingFromTheEnvironment) {
    // Of these inputs, only the exact string "0" disables reuse. An unset variable, "00", an empty
    // string and "false" all leave it on.
    EXPECT_TRUE(reuse_from_environment(nullptr));
    EXPECT_FALSE(reuse_from_environment("0"));
    EXPECT_TRUE(reuse_from_environment("00"));
    EXPECT_TRUE(reuse_from_environment(""));
    EXPECT_TRUE(reuse_from_environment("false"));
}

// Appends ~3 MiB to a capture whose file fails at some point, then checks
// that the failure surfaces with its errno and that what was written before
// stays readable.
void expect_write_failure_surfaces(const std::string& db, std::shared_ptr<WriterRuntime> runtime, int expected_errno) {
    // Appends up to 48 frames of 65,536 bytes, 3,145,728 bytes in all, and stops at the first
    // refused append.
    auto capture = TraceCapture::for_trace(db, "trc_FAULT", 0.0, std::move(runtime));
    FrameStore store(capture, 1);
    std::vector<ByteBuffer> records;
    std::optional<StorageError> commit_error;
    for (std::uint64_t i = 0; i < 48 && !commit_error; ++i) {
        records.push_back(frame_record(1, i, 65'536));
        auto appended = store.append_serialized(records.back().bytes());
        if (!appended.ok()) {
            commit_error = appended.error();
        }
        std::this_thread::sleep_for(1ms);
    }
    // If every append was accepted, the failure may surface at seal() instead, when the remaining
    // frames are committed.
    if (!commit_error) {
        auto sealed = store.seal();
        if (!sealed.ok()) {
            commit_error = sealed.error();
        }
    }
    // Chunks written before the failure read back intact; the failed ones
    // report why.
    ASSERT_FALSE(store.spans().empty());
    // The first chunk lies before the failing region in both callers, so it must be written
    // successfully.
    ASSERT_TRUE(testing::eventually([&] { return store.spans()[0].chunk->written(); }));
    bool saw_failure = false;
    for (const FrameSpan& span : store.spans()) {
        // Waits for each chunk to settle as written or failed before reading it. Reads before then
        // could see neither state.
        ASSERT_TRUE(testing::eventually([&] { return span.chunk->written() || span.chunk->failure(); }));
        ByteBuffer scratch;
        for (std::uint32_t k = 0; k < span.count; ++k) {
            // Frame k of a span lives at chunk position `start + k` and matches the test's record
            // `first_index + k`.
            auto frame = span.chunk->read_frame(span.start + k, scratch);
            // A failed chunk makes each of its reads fail with kind Other, and the message
            // contains the errno's strerror text.
            if (span.chunk->failure()) {
                ASSERT_FALSE(frame.ok());
                EXPECT_EQ(frame.error().kind, StorageErrorKind::Other);
                EXPECT_NE(frame.error().message.find(std::strerror(expected_errno)), std::string::npos)
                    << frame.error().message;
                saw_failure = true;
            } else {
                ASSERT_TRUE(frame.ok());
                EXPECT_EQ(testing::as_string(*frame), records[span.first_index + k].view());
            }
        }
    }
    if (commit_error) {  // the queue had closed behind the failed write
        EXPECT_EQ(commit_error->kind, StorageErrorKind::BrokenPipe);
        // The reason the writer ended follows.
        EXPECT_TRUE(commit_error->message.starts_with("trace writer failed: ")) << commit_error->message;
        EXPECT_NE(commit_error->message.find(std::strerror(expected_errno)), std::string::npos)
            << commit_error->message;
    }
    // The failure must show up at least once, either in a chunk read or in an append or seal
    // error.
    EXPECT_TRUE(saw_failure || commit_error);
    // finish() reports the original errno as an Os error and removes both the temp file and the
    // final file.
    auto finished = capture->finish({}, ByteBuffer(), {});
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().kind, StorageErrorKind::Os);
    EXPECT_EQ(finished.error().os_errno, expected_errno) << finished.error().message;
    EXPECT_FALSE(fs::exists(capture->temp_path()));
    EXPECT_FALSE(fs::exists(capture->final_path()));
}

TEST(WriterFaults, InjectedWriteErrorSurfacesWithItsErrno) {
    TempDir dir;
    WriterRuntimeOptions options;
    // Writes starting past byte 1,500,000 fail with EIO. Earlier writes, including the header,
    // succeed, so about half of the 3 MiB goes through.
    options.before_write = [](std::uint64_t position, std::size_t) { return position > 1'500'000 ? EIO : 0; };
    expect_write_failure_surfaces(dir.db(), WriterRuntime::create(std::move(options)), EIO);
}

// A full file system: a 1 MiB tmpfs where mounting is allowed, else a file
// size limit (in a child process, as the limit is per process).
TEST(WriterFaults, FullFileSystemSurfacesWithItsErrno) {
    TempDir dir;
    fs::create_directories(dir.raw());
    // Mounting a 1 MiB tmpfs over the directory needs privilege. When mount fails, the test falls
    // back to the file-size limit below.
    if (::mount("vemo-test", dir.raw().c_str(), "tmpfs", 0, "size=1m") == 0) {
        expect_write_failure_surfaces(dir.db(), test_runtime(), ENOSPC);
        ::umount2(dir.raw().c_str(), MNT_DETACH);
        return;
    }
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "no tmpfs mount, and fork in a threaded process under ThreadSanitizer";
#endif
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits of 1,000,000 bytes stop the file well before the 3 MiB of appends.
        rlimit limit{1'000'000, 1'000'000};
        setrlimit(RLIMIT_FSIZE, &limit);
        expect_write_failure_surfaces(dir.db(), test_runtime(), EFBIG);
        // Test failures inside the child do not reach the parent's results, so they are passed on
        // as the exit status.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The trace directory cannot be made: "raw" is a file, or the database's
// directory is read-only.
TEST(WriterFaults, UnwritableDirectoryFailsTheFirstCommit) {
    TempDir dir;
    // Each case prepares a fresh TempDir and names the errno the first commit must report.
    struct Case {
        const char* name;
        std::function<bool(const TempDir&)> prepare;  // false: not possible here
        int expected_errno;
    };
    std::vector<Case> cases{
        {"raw is a file",
         [](const TempDir& d) {
             // Creating a regular file where the trace directory should go makes creating that
             // directory fail with ENOTDIR.
             std::ofstream(d.raw()) << "not a directory";
             return true;
         },
         ENOTDIR},
        {"read-only file system",
         [](const TempDir& d) {
             fs::create_directories(d.raw());
             // A read-only tmpfs gives EROFS. The case is skipped when mounting is not allowed.
             return ::mount("vemo-test", d.raw().c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
         },
         EROFS},
        {"read-only directory",
         [](const TempDir& d) {
             // Taking away the owner's write permission gives EACCES, but only for a non-root
             // user.
             fs::permissions(d.path(), fs::perms::owner_read | fs::perms::owner_exec);
             return ::geteuid() != 0;  // root writes anyway
         },
         EACCES},
    };
    int ran = 0;
    for (const Case& c : cases) {
        // Each case gets its own directory, so a mount or permission change cannot affect another
        // case.
        TempDir d;
        if (!c.prepare(d)) {
            continue;
        }
        ++ran;
        auto capture = TraceCapture::for_trace(d.db(), "trc_RO", 0.0, test_runtime());
        FrameStore store(capture, 1);
        // The append itself is accepted. The directory failure appears only when seal() commits,
        // and it marks the writer as failed.
        ASSERT_TRUE(store.append_serialized(frame_record(1, 0).bytes()).ok());
        auto sealed = store.seal();
        ASSERT_FALSE(sealed.ok()) << c.name;
        EXPECT_EQ(sealed.error().kind, StorageErrorKind::Os) << c.name;
        EXPECT_EQ(sealed.error().os_errno, c.expected_errno) << c.name << ": " << sealed.error().message;
        EXPECT_TRUE(store.writer_failed()) << c.name;
        // finish() reports the same errno that the failed commit did.
        auto finished = capture->finish({}, ByteBuffer(), {});
        EXPECT_EQ(finished.error().os_errno, c.expected_errno) << c.name;
        ::umount2(d.raw().c_str(), MNT_DETACH);
    }
    // The "raw is a file" case always runs, so at least one of the other two must have been
    // possible too.
    EXPECT_GE(ran, 2);
}

}  // namespace
}  // namespace vemo
