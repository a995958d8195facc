// Shared helpers of the storage tests: temporary directories, files, frame
// records and a quick writer runtime.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/byte_buffer.h"
#include "base/msgpack_write.h"
#include "storage/writer_runtime.h"

namespace vemo::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vemo-storage-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string db() const { return (path_ / "db.sqlite3").string(); }
    std::filesystem::path raw() const { return path_ / "raw"; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string as_string(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The start of a test frame record: a map of `entries` entries, the first
// three "type": "frame", "thread": t, "i": i.
inline void write_frame_record_start(ByteBuffer& out, std::uint32_t entries, std::uint64_t thread, std::uint64_t i) {
    msgpack::write_map_header(out, entries);
    msgpack::write_str(out, "type");
    msgpack::write_str(out, "frame");
    msgpack::write_str(out, "thread");
    msgpack::write_uint(out, thread);
    msgpack::write_str(out, "i");
    msgpack::write_uint(out, i);
}

// A small frame record: {"type": "frame", "thread": t, "i": i, "pad": bin}
// whose total length is about `size` bytes (at least its fixed part).
inline ByteBuffer frame_record(std::uint64_t thread, std::uint64_t i, std::size_t size = 64) {
    ByteBuffer out(size + 32);
    write_frame_record_start(out, 4, thread, i);
    msgpack::write_str(out, "pad");
    std::size_t fixed = out.size() + 5;
    std::size_t pad = size > fixed ? size - fixed : 0;
    msgpack::write_bin_header(out, static_cast<std::uint32_t>(pad));
    for (std::size_t k = 0; k < pad; ++k) {
        out.push(static_cast<std::uint8_t>((i * 31 + k) & 0xff));
    }
    return out;
}

// A runtime of the tests' own: the process-wide circuit stays closed.
inline std::shared_ptr<WriterRuntime> test_runtime(std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    WriterRuntimeOptions options;
    options.stall_timeout = stall;
    return WriterRuntime::create(std::move(options));
}

// Waits up to `limit` for `done()`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vemo::testing
