// The process-wide flag of the writer's circuit breaker. Once the
// background writer has stalled past its limit, tracing stops in the whole
// process; the flag is never cleared.
#pragma once

#include <atomic>

namespace vemo {

inline std::atomic<bool> PROCESS_WRITER_CIRCUIT_OPEN{false};

inline bool writer_circuit_open() noexcept { return PROCESS_WRITER_CIRCUIT_OPEN.load(std::memory_order_seq_cst); }

}  // namespace vemo
