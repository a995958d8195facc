// Builds a whole version 3 container in memory: for captures that keep their
// chunks in memory (after a fork, or once the circuit breaker opened) and
// for the tracers' build_trace, which hand the bytes to Python.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/storage_error.h"
#include "storage/chunk_sums.h"
#include "storage/container_format.h"
#include "storage/frame_sequence.h"

namespace vemo {

// One thread's frames, under its thread identifier text.
struct ThreadFrames {
    std::string key;
    const FrameSequence* frames = nullptr;
};

using ThreadTokens = std::map<std::string, std::uint32_t, std::less<>>;

// The container, or the first error: a missing token is invalid-input
// "missing v3 thread token for <key>"; a field too wide is invalid-data "v3
// field exceeds its declared width"; a frame that cannot be read fails as
// its store reports. Threads are written in the order given, each re-chunked
// from chunk index 0. With `chunk_sums`, the container's checksum file
// (chunk_sums.h) is stored there too, as the streaming writer writes it.
StorageResult<ByteBuffer> build_container_bytes(std::string_view trace_id, double timestamp,
                                                std::span<const ThreadFrames> stores, const ThreadTokens& tokens,
                                                std::span<const SharedValue> values,
                                                std::span<const ThreadRecord> threads,
                                                std::span<const std::uint8_t> metadata,
                                                ByteBuffer* chunk_sums = nullptr);

}  // namespace vemo
