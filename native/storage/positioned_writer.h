// The writer thread's file output: positioned writes (pwrite) at a running
// position, through a 64 KiB buffer, so every record's file offset is known
// exactly before it reaches the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/byte_buffer.h"
#include "storage/container_format.h"

namespace vemo {

class PositionedWriter final : public RecordOutput {
public:
    static constexpr std::size_t BUFFER_SIZE = 64 * 1024;
    using WriteFault = std::function<int(std::uint64_t position, std::size_t length)>;

    // Takes ownership of `fd`. `path` names the file in error messages;
    // `fault` is the runtime's test seam (may be empty).
    PositionedWriter(int fd, std::string path, WriteFault fault);
    PositionedWriter(const PositionedWriter&) = delete;
    PositionedWriter& operator=(const PositionedWriter&) = delete;
    ~PositionedWriter();

    std::uint64_t position() const override { return file_position_ + buffer_.size(); }
    StorageResult<void> write(std::span<const std::uint8_t> bytes) override;
    // Hands the buffered bytes to the file.
    StorageResult<void> flush();
    // Flushes the file to disk.
    StorageResult<void> sync();
    void close() noexcept;

private:
    StorageResult<void> write_at(std::uint64_t position, std::span<const std::uint8_t> bytes);

    int fd_;
    std::string path_;
    WriteFault fault_;
    std::uint64_t file_position_ = 0;  // where the buffer's first byte goes
    ByteBuffer buffer_;
};

}  // namespace vemo
