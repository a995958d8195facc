// Naming a trace after what its owning thread recorded: the test that ran
// in it ("TestCart.test_total", or "test_total" without a class) or the web
// request it served ("200 GET /orders/": status, method, path). Only the
// plugin records of type "start_test", "django_request" and
// "django_response" among the first and last three frames of the thread's
// store count.
//
// Two roads lead to the same names: while records are appended, small
// observations of those plugin records are collected into the store's
// TraceNameIndex (collect_name_observations, then TraceNameIndex::merge),
// and name_from_index reads them; when a store has no usable index,
// name_from_frames decodes the relevant frames themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "storage/frame_sequence.h"
#include "storage/trace_name_index.h"

namespace vemo {

inline constexpr std::string_view START_TEST_RECORD = "start_test";
inline constexpr std::string_view END_TEST_RECORD = "end_test";
inline constexpr std::string_view DJANGO_REQUEST_RECORD = "django_request";
inline constexpr std::string_view DJANGO_RESPONSE_RECORD = "django_response";

// Whether records of this type can name a trace.
bool names_traces(std::string_view record_type) noexcept;

// The observations of one appended batch: `records[i]` (of type
// `types[i]`) became frame `first_index + i`. Absent when the batch holds
// more than the index limits allow.
std::optional<TraceNameIndex> collect_name_observations(std::span<const ByteBuffer> records,
                                                        std::span<const std::string> types,
                                                        std::uint64_t first_index);

// {0, 1, 2} and {count - 3, count - 2, count - 1} within 0 .. count - 1,
// ascending, without duplicates.
std::vector<std::uint64_t> relevant_frame_indices(std::uint64_t count);

// The name the index gives for a store of `count` frames, if any.
std::optional<std::string> name_from_index(const TraceNameIndex& index, std::uint64_t count);

// The name the store's relevant frames give, decoding them.
std::optional<std::string> name_from_frames(const FrameSequence& frames, std::uint64_t count);

}  // namespace vemo
