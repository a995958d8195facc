/*
 * Holds one read-only descriptor for the snapshot path in an atomic slot, which the writer fills
 * through install or the first reader fills by opening the path. read_exact then reads exact byte
 * ranges through it with pread, so concurrent readers share it without a lock.
 */
#include "storage/snapshot_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/internal_error.h"

namespace vemo {

SnapshotFile::~SnapshotFile() {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) {
        ::close(fd);
    }
}

void SnapshotFile::install(int fd) {
    int expected = -1;
    // Succeeds only while the slot is still -1; on failure the offered descriptor is closed before
    // the internal error, so it does not leak.
    if (!fd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
        ::close(fd);
        fail_internal("snapshot file installed more than once");
    }
}

StorageResult<int> SnapshotFile::descriptor() const {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) {
        return fd;
    }
    int fresh;
    do {
        fresh = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fresh < 0 && errno == EINTR);
    if (fresh < 0) {
        return StorageError::from_errno(errno, "open trace snapshot " + path_);
    }
    int expected = -1;
    // When two readers both opened the file, only one exchange from -1 can win; the loser closes
    // its own descriptor and uses the winner's, which the failed exchange wrote into expected.
    if (fd_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        return fresh;
    }
    // Another reader installed one first: use it.
    ::close(fresh);
    ensure(expected >= 0, "snapshot file was just opened");
    return expected;
}

StorageResult<void> SnapshotFile::read_exact(std::uint64_t offset, std::size_t length, ByteBuffer& out) const {
    out.clear();
    StorageResult<int> fd = descriptor();
    if (!fd) {
        return std::move(fd).error();
    }
    // out is extended by length up front and filled in place; every failure clears out, so a
    // caller never sees a partial range.
    std::uint8_t* at = out.extend(length);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(*fd, at + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            out.clear();
            return StorageError::from_errno(err, "read trace snapshot " + path_);
        }
        // pread returning 0 means the file ends before offset plus length.
        if (n == 0) {
            out.clear();
            return StorageError::make(StorageErrorKind::UnexpectedEof, "short trace read");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace vemo
