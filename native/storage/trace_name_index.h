// The trace-name index a frame store keeps: small observations of the plugin
// records that can name a trace (a test start, a web request, its response),
// addressed by the record's frame index in the store. Trace naming fills and
// reads it; the frame store only moves observations along when it cuts and
// splices frames (split, shift, merge).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

enum class TraceNameObservationKind : std::uint8_t { Test, Request, Response };

struct TraceNameObservation {
    TraceNameObservationKind kind = TraceNameObservationKind::Test;
    std::optional<std::string> test_class;  // Test
    std::string test_name;                  // Test
    std::string method;                     // Request
    std::string path;                       // Request
    std::string status;                     // Response
    std::uint64_t frame_index = 0;

    std::uint64_t text_size() const noexcept;
};

// At most 64 observations, sorted by frame index, with a total text size of
// at most 65,536 bytes. A store whose index outgrew these limits holds none
// (std::nullopt): naming then reads the store itself.
class TraceNameIndex {
public:
    static constexpr std::size_t MAX_OBSERVATIONS = 64;
    static constexpr std::uint64_t MAX_TEXT_SIZE = 65'536;

    const std::vector<TraceNameObservation>& observations() const noexcept { return observations_; }
    std::uint64_t text_size() const noexcept { return text_size_; }

    // Merges `batch` into `index`; either being absent, or the result
    // exceeding the limits, leaves `index` absent.
    static void merge(std::optional<TraceNameIndex>& index, std::optional<TraceNameIndex> batch);

    // Adds one observation; false (and the index unchanged) when it would
    // exceed the limits.
    bool add(TraceNameObservation observation);

    // Moves the observations of frames p .. q - 1 into the returned index,
    // re-based to 0; those at or after q move down by q - p.
    TraceNameIndex split_range(std::uint64_t p, std::uint64_t q);

    // Adds `delta` to the frame index of every observation at or after
    // `position`.
    void shift_from(std::uint64_t position, std::uint64_t delta);

private:
    void recount();
    void sort();

    std::vector<TraceNameObservation> observations_;
    std::uint64_t text_size_ = 0;
};

}  // namespace vemo
