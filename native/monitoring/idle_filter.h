// The filter the idle callbacks answer with between recording sessions.
//
// While no session runs, the tool's events stay enabled and each event only
// asks: could a future session record this code location? A location that
// could not is disabled at once; one that could is kept for its first 64
// idle events and then disabled too, so a long idle period costs little. The
// filter is shared between the monitor that built it and the idle monitor
// that outlives that monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/named_mutex.h"
#include "base/substring_finder.h"
#include "recording/filters.h"
#include "support/pyref.h"

namespace vemo {

// Code name to the path fragments of the plugins registered for it, in
// order.
using PluginPathTable = std::map<std::string, std::vector<std::string>, std::less<>>;

class IdleFilter {
public:
    // The number of idle events a recordable location gets before it is
    // disabled, and the most locations remembered at once.
    static constexpr std::uint32_t IDLE_EVENTS_PER_LOCATION = 64;
    static constexpr std::size_t MAX_LOCATIONS = 4096;

    // `disable` is sys.monitoring.DISABLE.
    IdleFilter(FrameFilters filters, const PluginPathTable& plugin_paths, PyRef disable);
    IdleFilter(const IdleFilter&) = delete;
    IdleFilter& operator=(const IdleFilter&) = delete;
    ~IdleFilter();  // needs the interpreter lock

    // The answer to one idle event of `code`: None (keep the event) or
    // DISABLE, as a new reference. Never raises.
    PyObject* idle_event(PyObject* code);

    // Whether a session with this filter could record events of `code`: 1
    // or 0, -1 with an exception set.
    int session_may_record(PyObject* code) const;

    // Whether the two filters disable the same locations: equal include and
    // ignore lists and equal plugin path tables.
    bool same_filtering(const IdleFilter& other) const noexcept;

    // Takes and clears the flag that this filter answered DISABLE.
    bool take_disabled_any() noexcept { return disabled_any_.exchange(false, std::memory_order_seq_cst); }

    PyObject* disable() const noexcept { return disable_.get(); }

private:
    PyObject* answer_disable() noexcept;

    FrameFilters filters_;
    PluginPathTable plugin_paths_;
    std::map<std::string, std::vector<SubstringFinder>, std::less<>> plugin_finders_;
    PyRef disable_;
    NamedMutex hits_mutex_{"idle filter"};
    std::unordered_map<const void*, std::uint32_t> hit_counts_;  // guarded by hits_mutex_
    std::atomic<bool> disabled_any_{false};
};

}  // namespace vemo
