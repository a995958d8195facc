/*
 * Decides, for each idle event, whether to keep or disable a code location's events while no
 * session runs. The constructor builds one SubstringFinder per plugin path fragment, keyed by code
 * name as in plugin_paths_. idle_event first checks hit_counts_ under hits_mutex_. An unknown
 * location is judged by session_may_record with the lock released, and is then either disabled or
 * entered with a count of one. Every DISABLE answer sets disabled_any_, which take_disabled_any
 * reads and clears.
 */
#include "monitoring/idle_filter.h"

#include <string_view>

#include "runtime/thread_hooks.h"
#include "support/gil_lock.h"

namespace vemo {

IdleFilter::IdleFilter(FrameFilters filters, const PluginPathTable& plugin_paths, PyRef disable)
    : filters_(std::move(filters)), plugin_paths_(plugin_paths), disable_(std::move(disable)) {
    for (const auto& [name, fragments] : plugin_paths_) {
        std::vector<SubstringFinder>& finders = plugin_finders_[name];
        for (const std::string& fragment : fragments) {
            finders.emplace_back(fragment);
        }
    }
}

IdleFilter::~IdleFilter() = default;

PyObject* IdleFilter::answer_disable() noexcept {
    disabled_any_.store(true, std::memory_order_seq_cst);
    return Py_NewRef(disable_.get());
}

PyObject* IdleFilter::idle_event(PyObject* code) {
    const bool hooks_off = thread_hooks::hooks_off();
    {
        NamedMutexGuard lock = lock_attached(hits_mutex_);
        auto it = hit_counts_.find(code);
        if (it != hit_counts_.end()) {
            // While thread hooks are off, the count is left untouched, so the location moves no
            // closer to being disabled.
            if (hooks_off) {
                Py_RETURN_NONE;
            }
            it->second += 1;
            // For example, the first event stores 1, events 2 to 64 raise it to at most 64 and are
            // kept, and the 65th makes it 65 and gets DISABLE.
            if (it->second <= IDLE_EVENTS_PER_LOCATION) {
                Py_RETURN_NONE;
            }
            lock.unlock();
            return answer_disable();
        }
    }
    int may = session_may_record(code);
    if (may < 0) {
        // The error is cleared because idle_event must never raise; the event is simply kept.
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    if (may == 0) {
        return answer_disable();
    }
    if (hooks_off) {
        Py_RETURN_NONE;
    }
    NamedMutexGuard lock = lock_attached(hits_mutex_);
    // Once MAX_LOCATIONS are remembered, new recordable locations are disabled at once instead of
    // being counted.
    if (hit_counts_.size() < MAX_LOCATIONS) {
        hit_counts_[code] = 1;
        Py_RETURN_NONE;
    }
    lock.unlock();
    return answer_disable();
}

int IdleFilter::session_may_record(PyObject* code) const {
    PyRef file_name = PyRef::steal(PyObject_GetAttrString(code, "co_filename"));
    if (!file_name) {
        return -1;
    }
    if (!PyUnicode_Check(file_name.get())) {
        PyErr_SetString(PyExc_TypeError, "co_filename must be a str");
        return -1;
    }
    if (PyUnicode_GET_LENGTH(file_name.get()) == 0) {
        return 1;
    }
    int included = include_frame(file_name.get(), filters_.include, filters_.ignore);
    if (included != 0) {
        return included;
    }
    if (plugin_finders_.empty()) {
        return 0;
    }
    PyRef co_name = PyRef::steal(PyObject_GetAttrString(code, "co_name"));
    if (!co_name) {
        return -1;
    }
    if (!PyUnicode_Check(co_name.get())) {
        PyErr_SetString(PyExc_TypeError, "co_name must be a str");
        return -1;
    }
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(co_name.get(), &size);
    if (name == nullptr) {
        // No plugin can be registered under a name without UTF-8 form.
        PyErr_Clear();
        return 0;
    }
    auto it = plugin_finders_.find(std::string_view(name, static_cast<std::size_t>(size)));
    if (it == plugin_finders_.end()) {
        return 0;
    }
    std::string scratch;
    std::string_view text;
    if (!file_name_text(file_name.get(), scratch, text)) {
        return -1;
    }
    for (const SubstringFinder& finder : it->second) {
        if (finder.matches(text)) {
            return 1;
        }
    }
    return 0;
}

bool IdleFilter::same_filtering(const IdleFilter& other) const noexcept {
    return filters_ == other.filters_ && plugin_paths_ == other.plugin_paths_;
}

}  // namespace vemo
