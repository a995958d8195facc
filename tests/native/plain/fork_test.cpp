// Forked children: identities, fork-aware locks, and captures inherited
// from the parent. Each child reports through its exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "storage/fork_aware_mutex.h"
#include "storage/frame_store.h"
#include "storage/writer_thread.h"
#include "support/container_reader.h"
#include "support/storage_fixtures.h"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using testing::frame_record;
using testing::TempDir;
using testing::test_runtime;

// Runs `child` in a forked child; its result is the exit status.
template <class Child>
int in_child(Child child) {
    // fork copies the whole process; the child runs the callable and leaves through _exit,
    // skipping static destructors, atexit handlers and the test framework's own exit, and an
    // exception becomes code 99.
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = child();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    // The child's exit code is the result; a child ended by a signal yields 128.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class Fork : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "fork in a threaded process under ThreadSanitizer";
#endif
    }
};

TEST_F(Fork, EveryForkRaisesTheGeneration) {
    // capture records the fork generation and the pid; atfork_registered says the fork handler was
    // in place.
    const ProcessForkGeneration parent = ProcessForkGeneration::capture();
    ASSERT_TRUE(parent.atfork_registered);
    ASSERT_TRUE(parent.is_current_process());
    // Without the handler an identity is the process id.
    const ProcessForkGeneration by_pid{0, ::getpid(), false};
    ASSERT_TRUE(by_pid.is_current_process());
    const std::uint64_t generation = PROCESS_FORK_GENERATION.load();
    // In the child the fork handler has raised the counter by one, so both parent identities count
    // as foreign; the grandchild sees two increments and every earlier identity as foreign.
    EXPECT_EQ(in_child([&] {
                  ProcessForkGeneration child = ProcessForkGeneration::capture();
                  if (parent.is_current_process() || by_pid.is_current_process() ||
                      child.generation != generation + 1) {
                      return 1;
                  }
                  // A grandchild sees its parent's objects as foreign too.
                  return in_child([&] {
                      return !child.is_current_process() && !parent.is_current_process() &&
                                     PROCESS_FORK_GENERATION.load() == generation + 2
                                 ? 0
                                 : 1;
                  });
              }),
              0);
    // The increments happen only in children; the parent's counter and identity are unchanged.
    EXPECT_TRUE(parent.is_current_process());
    EXPECT_EQ(PROCESS_FORK_GENERATION.load(), generation);
}

TEST_F(Fork, LockHeldByAParentThreadDoesNotBlockTheChild) {
    ForkAwareMutex save_lock;
    // for_this_process hands out the mutex for the current process; the holder thread below keeps
    // it locked across the fork.
    std::shared_ptr<std::mutex> inner = save_lock.for_this_process();
    std::mutex started;
    started.lock();
    std::mutex release;
    release.lock();
    // The holder locks inner, signals started, then blocks on release, which the main thread
    // unlocks only after the child has exited.
    std::thread holder([&] {
        std::lock_guard held(*inner);
        started.unlock();
        std::lock_guard wait(release);
    });
    started.lock();
    EXPECT_EQ(in_child([&] {
                  // The child must get a new, unlocked mutex, since the thread holding inner does
                  // not exist in it, and a second call must return that same one; codes 1 and 2
                  // tell the two failures apart.
                  std::shared_ptr<std::mutex> fresh = save_lock.for_this_process();
                  if (fresh == inner || !fresh->try_lock()) {
                      return 1;
                  }
                  fresh->unlock();
                  return save_lock.for_this_process() == fresh ? 0 : 2;
              }),
              0);
    // In the parent, inner is still the mutex handed out.
    EXPECT_EQ(save_lock.for_this_process(), inner);
    release.unlock();
    holder.join();
}

// The child switches the inherited capture to memory and can still build its
// own trace from it; it never finishes nor deletes the parent's file, and the
// parent's capture keeps streaming.
TEST_F(Fork, ChildNeverTouchesTheParentsWriter) {
    TempDir dir;
    auto capture = TraceCapture::for_trace(dir.db(), "trc_PARENT", 0.0, test_runtime());
    FrameStore store(capture, 1);
    // Appends 8,000-byte frames until the first chunk is committed, so the temp file exists before
    // the fork.
    for (std::uint64_t i = 0; store.committed_frames() == 0; ++i) {
        ASSERT_TRUE(store.append_serialized(frame_record(1, i, 8000).bytes()).ok());
    }
    const std::string temp_path = capture->temp_path();
    ASSERT_TRUE(fs::exists(temp_path));
    auto parent_runtime = writer_runtime();

    EXPECT_EQ(in_child([&] {
                  // The child must see a writer runtime of its own rather than the inherited one.
                  if (writer_runtime() == parent_runtime) {
                      return 1;
                  }
                  // enter_post_fork_mode succeeds in a forked child and switches the capture to
                  // keeping chunks in memory.
                  if (!capture->enter_post_fork_mode() || !capture->keeps_in_memory()) {
                      return 2;
                  }
                  // Recording goes on in memory: a whole chunk more, and a
                  // value.
                  const std::uint64_t before = store.committed_frames();
                  // Appends until one more chunk commits; that chunk must stay in memory, and
                  // every frame, from the parent's file or from memory, must read back.
                  for (std::uint64_t i = 1000; store.committed_frames() == before; ++i) {
                      if (!store.append_serialized(frame_record(1, i, 8000).bytes()).ok()) {
                          return 3;
                      }
                  }
                  if (!store.spans().back().chunk->in_memory() ||
                      !capture->publish_value(1, std::make_shared<ByteBuffer>()).ok()) {
                      return 4;
                  }
                  ByteBuffer scratch;
                  for (std::uint64_t i = 0; i < store.frame_count(); ++i) {
                      if (!store.frame(i, scratch).ok()) {
                          return 5;
                      }
                  }
                  // Finishing after the switch fails with "trace writer closed", and dropping the
                  // capture must leave the parent's temp file in place.
                  auto finished = capture->finish({}, ByteBuffer(), {});
                  if (finished.ok() || finished.error().message != "trace writer closed") {
                      return 6;
                  }
                  capture.reset();
                  return fs::exists(temp_path) ? 0 : 7;
              }),
              0);

    // Finishing in a child is refused even before the switch to memory.
    EXPECT_EQ(in_child([&] {
                  // Without the switch, finish fails with BrokenPipe and the file still exists.
                  auto finished = capture->finish({}, ByteBuffer(), {});
                  return !finished.ok() && finished.error().kind == StorageErrorKind::BrokenPipe &&
                                 finished.error().message == "trace writer cannot be finished in a forked child" &&
                                 fs::exists(temp_path)
                             ? 0
                             : 1;
              }),
              0);

    ASSERT_TRUE(fs::exists(temp_path));
    // In the parent enter_post_fork_mode returns false and the capture keeps writing: one more
    // frame, then a finish whose container holds every frame of the store under token 1.
    EXPECT_FALSE(capture->enter_post_fork_mode());
    ASSERT_TRUE(store.append_serialized(frame_record(1, 5000).bytes()).ok());
    auto layout = store.layout();
    ASSERT_TRUE(layout.ok());
    ASSERT_TRUE(capture->finish({}, ByteBuffer(), {layout.value()}).ok());
    auto c = testing::parse_container(testing::read_file(capture->final_path()));
    EXPECT_EQ(c.frames[1].size(), store.frame_count());
}

}  // namespace
}  // namespace vemo
