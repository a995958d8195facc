// The read side of a capture's temporary trace file: its path and a
// read-only descriptor, opened at most once and then shared by every reader
// of chunks that the writer has already written. The descriptor outlives a
// rename or a deletion of the file, so written chunks stay readable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_buffer.h"
#include "base/storage_error.h"

namespace vemo {

class SnapshotFile {
public:
    explicit SnapshotFile(std::string path) : path_(std::move(path)) {}
    SnapshotFile(const SnapshotFile&) = delete;
    SnapshotFile& operator=(const SnapshotFile&) = delete;
    ~SnapshotFile();

    const std::string& path() const noexcept { return path_; }

    // Hands over the descriptor the writer opened; installing a second one
    // is the internal error "snapshot file installed more than once".
    void install(int fd);

    // Reads exactly `length` bytes at `offset` into `out` (cleared first).
    StorageResult<void> read_exact(std::uint64_t offset, std::size_t length, ByteBuffer& out) const;

private:
    StorageResult<int> descriptor() const;

    std::string path_;
    mutable std::atomic<int> fd_{-1};
};

}  // namespace vemo
