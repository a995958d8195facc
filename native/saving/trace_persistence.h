// Handing finished traces to the host package, which stores the container
// files and keeps the SQLite index of traces:
//
// - a container built in memory goes to `vemo.db.save_v3_trace_chunks`;
// - a container file the background writer finished and moved into place is
//   registered through `vemo.db._save_trace_metadata`;
// - detached frame stores (a subtree cut out of a thread's frames) are saved
//   as a trace of their own by save_v3_trace_from_parts.
//
// All of them are called with the interpreter lock held and report failures
// as Python exceptions (false with the exception set); storage errors become
// BrokenPipeError, TimeoutError or OSError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "saving/trace_metadata.h"
#include "storage/container_format.h"
#include "storage/frame_store.h"

namespace vemo {

// Thread identifier text -> a detached store (the frames `drain` cut out).
using DetachedStores = std::map<std::string, FrameStore, std::less<>>;

// vemo.db.save_v3_trace_chunks(trace_id, (bytes,), db_path=Path(db_path),
// ignore_errors=True, timeout=timeout).
bool save_v3_container_bytes(std::string_view db_path, std::string_view trace_id,
                             std::span<const std::uint8_t> container, std::size_t timeout);

// vemo.db._save_trace_metadata(trace_id, db_path=Path(db_path),
// ignore_errors=ignore_errors, created_at=None, timeout=timeout). The
// container file must already be at its final path.
bool save_trace_metadata(std::string_view db_path, std::string_view trace_id, std::size_t timeout,
                         bool ignore_errors);

// Saves `stores` (read, not consumed) as the trace `inputs.trace_id`: new
// thread tokens from 1 (the stores' keys first, then the thread table's),
// the thread and metadata records, a fresh capture whose writer gets the
// values and a copy of every frame, then the finished file is registered
// (errors not ignored). The interpreter lock is released while values and
// frames are written and while the writer finishes. On failure the new
// capture is dropped, which deletes its temporary file; a file the index
// refused is deleted too.
bool save_v3_trace_from_parts(std::string_view db_path, const DetachedStores& stores, const ThreadTable& threads,
                              std::span<const SharedValue> values, const TraceMetadataInputs& inputs,
                              std::size_t timeout);

}  // namespace vemo
