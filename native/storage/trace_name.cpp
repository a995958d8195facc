/*
 * Derives a display name for a trace from its msgpack frame records: a start-test record gives
 * "Class.name" or just "name", and a request record paired with a response record gives "status
 * method path". Only the first three and last three frames count. A name comes either from
 * observations collected beforehand into a TraceNameIndex or by rereading those frames from a
 * FrameSequence; both prefer a test name to a request name.
 */
#include "storage/trace_name.h"

#include <algorithm>

#include "base/msgpack_read.h"

namespace vemo {

namespace {

using msgpack::Reader;
using msgpack::ValueHeader;
using msgpack::ValueKind;

std::span<const std::uint8_t> bytes_of(const ByteBuffer& buffer) { return {buffer.data(), buffer.size()}; }

// The value of the first entry keyed `key` of the map `record` (which must
// be well formed).
std::optional<ValueHeader> map_value(std::span<const std::uint8_t> record, std::string_view key) {
    // Walks the entries in order; skip_contents moves past the body of each key and value so the
    // next header is read at the right place.
    Reader reader(record);
    ValueHeader map;
    if (!reader.header(map) || map.kind != ValueKind::Map) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < map.count; ++i) {
        ValueHeader entry_key;
        if (!reader.header(entry_key)) {
            return std::nullopt;
        }
        // Only str keys can match; the key's body is skipped whether or not it matched, so the
        // value header follows.
        const bool match = entry_key.kind == ValueKind::Str && entry_key.bytes == key;
        if (!reader.skip_contents(entry_key, msgpack::DECODE_DEPTH_LIMIT)) {
            return std::nullopt;
        }
        ValueHeader value;
        if (!reader.header(value)) {
            return std::nullopt;
        }
        if (match) {
            return value;
        }
        if (!reader.skip_contents(value, msgpack::DECODE_DEPTH_LIMIT)) {
            return std::nullopt;
        }
    }
    // A missing key or a malformed map gives nullopt.
    return std::nullopt;
}

// map_string: the text of the first entry keyed `key`.
std::optional<std::string> map_string(std::span<const std::uint8_t> record, std::string_view key) {
    std::optional<ValueHeader> value = map_value(record, key);
    return value ? msgpack::name_text(*value) : std::nullopt;
}

std::optional<std::string> integer_text(std::span<const std::uint8_t> record, std::string_view key) {
    std::optional<ValueHeader> value = map_value(record, key);
    if (!value || value->kind != ValueKind::Int) {
        return std::nullopt;
    }
    // A negative value is read back through int64 so it prints with its sign; a positive 404
    // prints as "404".
    return value->negative ? std::to_string(static_cast<std::int64_t>(value->integer)) : std::to_string(value->integer);
}

bool is_map(std::span<const std::uint8_t> record) {
    Reader reader(record);
    ValueHeader header;
    // The whole record is checked for well-formedness first, as map_value requires.
    return msgpack::well_formed(record) && reader.header(header) && header.kind == ValueKind::Map;
}

// type decides which fields are read; any type other than the two Django ones is read as a
// start-test record. A missing or wrongly typed field drops the observation.
std::optional<TraceNameObservation> observe(std::span<const std::uint8_t> record, std::string_view type) {
    if (!is_map(record)) {
        return std::nullopt;
    }
    TraceNameObservation observation;
    if (type == DJANGO_RESPONSE_RECORD) {
        std::optional<std::string> status = integer_text(record, "status_code");
        if (!status) {
            return std::nullopt;
        }
        observation.kind = TraceNameObservationKind::Response;
        observation.status = std::move(*status);
        return observation;
    }
    if (type == DJANGO_REQUEST_RECORD) {
        std::optional<std::string> method = map_string(record, "method");
        std::optional<std::string> path = map_string(record, "path_info");
        if (!method || !path) {
            return std::nullopt;
        }
        observation.kind = TraceNameObservationKind::Request;
        observation.method = std::move(*method);
        observation.path = std::move(*path);
        return observation;
    }
    std::optional<std::string> name = map_string(record, "test_name");
    if (!name) {
        return std::nullopt;
    }
    observation.kind = TraceNameObservationKind::Test;
    observation.test_name = std::move(*name);
    // test_class is optional; without it the name is the test name alone.
    observation.test_class = map_string(record, "test_class");
    return observation;
}

std::string test_name(const std::optional<std::string>& test_class, const std::string& name) {
    return test_class ? *test_class + "." + name : name;
}

std::string request_name(const std::string& status, const std::string& method, const std::string& path) {
    return status + " " + method + " " + path;
}

// The text of a record's first "type" entry, when it is a str.
std::optional<std::string> record_type(std::span<const std::uint8_t> record) {
    std::optional<ValueHeader> value = map_value(record, "type");
    if (!value || value->kind != ValueKind::Str) {
        return std::nullopt;
    }
    return std::string(value->bytes);
}

}  // namespace

bool names_traces(std::string_view record_type) noexcept {
    return record_type == START_TEST_RECORD || record_type == DJANGO_REQUEST_RECORD ||
           record_type == DJANGO_RESPONSE_RECORD;
}

// Records and types are paired by position, up to the shorter list; frame_index is first_index
// plus the position, so first_index 10 and position 2 give frame 12. If batch.add refuses an
// observation, the whole batch is nullopt.
std::optional<TraceNameIndex> collect_name_observations(std::span<const ByteBuffer> records,
                                                        std::span<const std::string> types,
                                                        std::uint64_t first_index) {
    TraceNameIndex batch;
    const std::size_t n = std::min(records.size(), types.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!names_traces(types[i])) {
            continue;
        }
        std::optional<TraceNameObservation> observation = observe(bytes_of(records[i]), types[i]);
        if (!observation) {
            continue;
        }
        observation->frame_index = first_index + i;
        if (!batch.add(std::move(*observation))) {
            return std::nullopt;
        }
    }
    return batch;
}

// Ascending and without duplicates: count 10 gives 0,1,2,7,8,9; count 5 gives 0..4; count 2 gives
// 0,1; count 0 gives none.
std::vector<std::uint64_t> relevant_frame_indices(std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < 3 && i < count; ++i) {
        out.push_back(i);
    }
    for (std::uint64_t i = count < 3 ? 0 : count - 3; i < count; ++i) {
        if (out.empty() || i > out.back()) {
            out.push_back(i);
        }
    }
    return out;
}

std::optional<std::string> name_from_index(const TraceNameIndex& index, std::uint64_t count) {
    const std::vector<std::uint64_t> relevant = relevant_frame_indices(count);
    const TraceNameObservation* request = nullptr;
    const TraceNameObservation* response = nullptr;
    for (const TraceNameObservation& observation : index.observations()) {
        // relevant is sorted, as binary_search requires.
        if (!std::binary_search(relevant.begin(), relevant.end(), observation.frame_index)) {
            continue;
        }
        switch (observation.kind) {
            case TraceNameObservationKind::Test:
                // The first test observation within the relevant frames wins outright, even over a
                // request and response already seen.
                return test_name(observation.test_class, observation.test_name);
            case TraceNameObservationKind::Request:
                // The first request is kept, but each later response replaces the last one, so the
                // pair is the earliest request with the latest response seen.
                if (request == nullptr) {
                    request = &observation;
                }
                break;
            case TraceNameObservationKind::Response:
                response = &observation;
                break;
        }
    }
    if (request != nullptr && response != nullptr) {
        return request_name(response->status, request->method, request->path);
    }
    return std::nullopt;
}

std::optional<std::string> name_from_frames(const FrameSequence& frames, std::uint64_t count) {
    const std::vector<std::uint64_t> relevant = relevant_frame_indices(count);
    if (relevant.empty()) {
        return std::nullopt;
    }
    ByteBuffer scratch;
    // The test pass.
    for (std::uint64_t index : relevant) {
        // An unreadable frame ends the test pass but not the lookup; in the request pass it yields
        // no name.
        auto frame = frames.frame(index, scratch);
        if (!frame) {
            break;
        }
        // The first relevant start-test record decides: with a test_name it names the trace,
        // without one the test pass stops.
        if (!is_map(*frame) || record_type(*frame) != START_TEST_RECORD) {
            continue;
        }
        std::optional<std::string> name = map_string(*frame, "test_name");
        if (name) {
            return test_name(map_string(*frame, "test_class"), *name);
        }
        break;
    }
    // The request pass.
    std::optional<ByteBuffer> request;
    std::optional<ByteBuffer> response;
    for (std::uint64_t index : relevant) {
        auto frame = frames.frame(index, scratch);
        if (!frame) {
            return std::nullopt;
        }
        if (!is_map(*frame)) {
            continue;
        }
        std::optional<std::string> type = record_type(*frame);
        if (type == DJANGO_REQUEST_RECORD && !request) {
            // Each kept record is copied into its own buffer instead of keeping the span
            // frames.frame returned over scratch.
            request.emplace();
            request->append(*frame);
        } else if (type == DJANGO_RESPONSE_RECORD) {
            // A later response replaces an earlier one, matching the index path.
            response.emplace();
            response->append(*frame);
        }
    }
    if (!request || !response) {
        return std::nullopt;
    }
    std::optional<std::string> method = map_string(bytes_of(*request), "method");
    std::optional<std::string> path = map_string(bytes_of(*request), "path_info");
    std::optional<std::string> status = integer_text(bytes_of(*response), "status_code");
    // E.g. method GET, path /users and status 200 give "200 GET /users".
    if (!method || !path || !status) {
        return std::nullopt;
    }
    return request_name(*status, *method, *path);
}

}  // namespace vemo
