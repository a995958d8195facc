// Throughput of the storage layer on the recording thread: how long
// appending frame records takes compared with copying the same bytes into a
// plain buffer (the "plain run"), with chunks kept in memory and with chunks
// streamed to a file by the writer thread (including finishing the file).
//   vemo_storage_bench [directory] [megabytes] [record bytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/msgpack_write.h"
#include "storage/frame_store.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

// Builds one MessagePack map of "type" and a "pad" bin. The pad length is cut by what is already
// written plus 5 bytes kept for the bin header, so the record does not exceed `size` unless `size`
// is too small to hold any padding.
ByteBuffer record(std::size_t size) {
    ByteBuffer out(size);
    msgpack::write_map_header(out, 2);
    msgpack::write_str(out, "type");
    msgpack::write_str(out, "frame");
    msgpack::write_str(out, "pad");
    // The comparison guards the unsigned subtraction: a `size` too small for any padding gives an
    // empty pad instead of a huge one.
    std::size_t pad = size > out.size() + 5 ? size - out.size() - 5 : 0;
    msgpack::write_bin_header(out, static_cast<std::uint32_t>(pad));
    for (std::size_t k = 0; k < pad; ++k) {
        // The pad bytes are the low byte of their index, so they count 0 to 255 over and over.
        out.push(static_cast<std::uint8_t>(k));
    }
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class Body>
double best_of(int runs, Body body) {
    // Best of several runs: the least disturbed one.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        double t = body();
        best = t < best ? t : best;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // The defaults are the system temporary directory, 256 MiB and 200-byte records. A non-numeric
    // argument reads as 0.
    std::string directory = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    std::size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
    const ByteBuffer one = record(size);
    // The count is rounded down to whole records, so total_mb can be slightly less than the
    // megabytes asked for.
    const std::uint64_t count = megabytes * 1024 * 1024 / one.size();
    const double total_mb = static_cast<double>(count * one.size()) / (1024 * 1024);

    double plain = best_of(3, [&] {
        auto start = Clock::now();
        // The plain copy mimics the store's arenas. When a buffer reaches the seal threshold it is
        // replaced by a fresh one of arena capacity, so allocation costs are comparable.
        ByteBuffer out(ARENA_CAPACITY);
        for (std::uint64_t i = 0; i < count; ++i) {
            out.append(one.bytes());
            if (out.size() >= SEAL_THRESHOLD) {
                out = ByteBuffer(ARENA_CAPACITY);
            }
        }
        return seconds_since(start);
    });
    // Seconds spent appending (what the recording thread pays) and seconds
    // until the file was finished; best of three.
    auto run = [&](bool stream, bool in_place) {
        double best_append = 1e9;
        double best_total = 1e9;
        for (int r = 0; r < 3; ++r) {
            // Each run creates a new capture at the same path. Without streaming, chunks stay in
            // memory and no file is finished.
            auto capture = TraceCapture::for_trace(directory + "/bench.sqlite3", "trc_BENCH", 0.0);
            if (!stream) {
                capture->keep_in_memory();
            }
            FrameStore store(capture, 1);
            auto start = Clock::now();
            for (std::uint64_t i = 0; i < count; ++i) {
                // The in-place callback writes straight into the store's buffer. The append counts
                // as a success when the result holds an AppendRange.
                bool ok = in_place ? std::holds_alternative<AppendRange>(store.append_in_place([&](ByteBuffer& out) {
                                         out.append(one.bytes());
                                         return true;
                                     }))
                                   : store.append_serialized(one.bytes()).ok();
                if (!ok) {
                    std::fprintf(stderr, "append failed\n");
                    std::exit(1);
                }
            }
            // This time is taken before finishing, so the append-only figure leaves out writing
            // the file's end.
            double appended = seconds_since(start);
            if (stream) {
                auto layout = store.layout();
                // The store's layout is needed to finish the file. A missing layout or a failed
                // finish ends the program.
                if (!layout || !capture->finish({}, ByteBuffer(), {layout.value()})) {
                    std::fprintf(stderr, "finish failed\n");
                    std::exit(1);
                }
                // The finished file is removed so that each run starts from nothing and disk use
                // does not pile up.
                std::filesystem::remove(capture->final_path());
            }
            best_append = std::min(best_append, appended);
            // The best append time and the best total time are kept separately, so the two can
            // come from different runs.
            best_total = std::min(best_total, seconds_since(start));
        }
        return std::pair{best_append, best_total};
    };
    auto report = [&](const char* what, double seconds) {
        // The ratio is the run's time divided by the plain copy's time. For example, 2.00 means it
        // took twice as long for the same bytes.
        std::printf("%-44s %8.1f MiB/s  ratio %.2f\n", what, total_mb / seconds, seconds / plain);
    };
    // The runs go in order: kept in memory, streamed with append_serialized, then streamed with
    // append_in_place.
    auto memory = run(false, false);
    auto streamed = run(true, false);
    auto in_place = run(true, true);
    std::printf("%.0f MiB in %llu records of %zu bytes; ratio = time / plain copy\n", total_mb,
                static_cast<unsigned long long>(count), one.size());
    report("plain copy into a buffer", plain);
    report("append_serialized, kept in memory", memory.first);
    report("append_serialized, streamed (append only)", streamed.first);
    report("append_serialized, streamed (until finished)", streamed.second);
    report("append_in_place, streamed (append only)", in_place.first);
    report("append_in_place, streamed (until finished)", in_place.second);
    return 0;
}
