/*
 * Buffers outgoing bytes and writes them with pwrite at a tracked file position, so position() is
 * always the bytes already handed to the file plus the bytes still buffered. write appends to the
 * buffer while it fits; otherwise it flushes, then buffers the new span or writes it straight
 * through. flush, write_at and sync report every failure as a StorageResult naming the path.
 */
#include "storage/positioned_writer.h"

#include <unistd.h>

#include <cerrno>

namespace vemo {

PositionedWriter::PositionedWriter(int fd, std::string path, WriteFault fault)
    : fd_(fd), path_(std::move(path)), fault_(std::move(fault)), buffer_(BUFFER_SIZE) {}

PositionedWriter::~PositionedWriter() { close(); }

void PositionedWriter::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

StorageResult<void> PositionedWriter::write(std::span<const std::uint8_t> bytes) {
    // Fits beside what is buffered: 60 000 buffered bytes plus 5 000 new ones make 65 000, which
    // is within 65 536, so the bytes are only appended.
    if (buffer_.size() + bytes.size() <= BUFFER_SIZE) {
        buffer_.append(bytes);
        return {};
    }
    StorageResult<void> flushed = flush();
    if (!flushed) {
        return flushed;
    }
    // After a successful flush the buffer is empty, so any span shorter than a whole buffer is
    // buffered; a span of BUFFER_SIZE or more goes straight to the file at the running position.
    if (bytes.size() < BUFFER_SIZE) {
        buffer_.append(bytes);
        return {};
    }
    StorageResult<void> written = write_at(file_position_, bytes);
    if (written) {
        file_position_ += bytes.size();
    }
    return written;
}

StorageResult<void> PositionedWriter::flush() {
    if (buffer_.empty()) {
        return {};
    }
    // file_position_ advances and the buffer clears only when the whole buffer was written; on
    // failure both stay as they were.
    StorageResult<void> written = write_at(file_position_, buffer_.bytes());
    if (written) {
        file_position_ += buffer_.size();
        buffer_.clear();
    }
    return written;
}

StorageResult<void> PositionedWriter::write_at(std::uint64_t position, std::span<const std::uint8_t> bytes) {
    if (fault_) {
        // A nonzero code from the fault hook is reported as that errno, and then no byte is
        // written.
        if (int err = fault_(position, bytes.size()); err != 0) {
            return StorageError::from_errno(err, "write trace file " + path_);
        }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(position + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return StorageError::from_errno(errno, "write trace file " + path_);
        }
        // pwrite returning 0 for a nonzero length would loop forever, so it is reported as EIO.
        if (n == 0) {
            return StorageError::from_errno(EIO, "write trace file " + path_);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

StorageResult<void> PositionedWriter::sync() {
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) {
            return StorageError::from_errno(errno, "sync trace file " + path_);
        }
    }
    return {};
}

}  // namespace vemo
