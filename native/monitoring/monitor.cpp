#include "monitoring/monitor.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/ulid.h"
#include "base/wall_clock.h"
#include "monitoring/idle_monitor_type.h"
#include "monitoring/monitoring_tool.h"
#include "recording/frame_lines.h"
#include "recording/frame_writer.h"
#include "storage/writer_circuit.h"
#include "support/gil_lock.h"

namespace vemo {

namespace {

PyRef import(const char* name) { return PyRef::steal(PyImport_ImportModule(name)); }

PyRef attribute(PyObject* object, const char* name) { return PyRef::steal(PyObject_GetAttrString(object, name)); }

bool read_working_directory(std::string& out) {
    std::string buffer(PATH_MAX, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    out.assign(buffer.c_str());
    return true;
}

}  // namespace

std::unique_ptr<VemoMonitor> VemoMonitor::create(std::string db_path, PyObject* config, std::string source,
                                                 bool one_trace_per_test, std::optional<std::string> name) {
    std::unique_ptr<VemoMonitor> m(new VemoMonitor());
    m->db_path_ = std::move(db_path);
    m->source_ = std::move(source);
    m->name_ = std::move(name);
    m->one_trace_per_test_ = one_trace_per_test;

    // 1. The configuration snapshot.
    std::optional<Config> parsed = Config::from_dict(config);
    if (!parsed) {
        return nullptr;
    }
    m->config_ = std::move(*parsed);

    // 2. The interpreter modules.
    if (!(m->sys_ = import("sys")) || !(m->threading_ = import("threading")) ||
        !(m->monitoring_ = attribute(m->sys_.get(), "monitoring"))) {
        return nullptr;
    }

    // 3. The line-table probe, once per process (again while undecided).
    line_table_check::run_check(line_table_check::state() == line_table_check::UNDECIDED
                                    ? line_table_check::UNDECIDED
                                    : line_table_check::NOT_RUN);

    // 4. dis, for instruction events.
    PyRef dis = import("dis");
    if (!dis) {
        return nullptr;
    }

    // 5. DISABLE and the creating thread.
    if (!(m->disable_ = attribute(m->monitoring_.get(), "DISABLE")) ||
        !(m->current_thread_ = attribute(m->threading_.get(), "current_thread"))) {
        return nullptr;
    }
    m->creating_thread_ = PyRef::steal(PyObject_CallNoArgs(m->current_thread_.get()));
    if (!m->creating_thread_) {
        return nullptr;
    }

    // 6. Settings, in the configuration's order.
    if (!read_bool_key(config, "omit_return_locals", false, m->omit_return_locals_) ||
        !resolve_max_value_bytes(config, m->max_value_bytes_) ||
        !read_bool_key(config, "line_events", false, m->line_events_) ||
        !read_bool_key(config, "lightweight_repr", false, m->lightweight_repr_) ||
        !read_sqlite_busy_timeout(config, m->sqlite_busy_timeout_)) {
        return nullptr;
    }
    PyRef filters = lookup_filters(config);
    std::optional<PluginTable> plugins = load_plugins(config);
    if (!plugins) {
        return nullptr;
    }
    m->plugins_ = std::move(*plugins);
    m->trace_points_ = read_trace_point_names(config);
    if (!load_filters(filters.get(), "include_frames", m->filters_.include) ||
        !load_filters(filters.get(), "ignore_frames", m->filters_.ignore)) {
        return nullptr;
    }
    m->idle_filter_ = std::make_shared<IdleFilter>(m->filters_, m->plugins_.path_table(), m->disable_.clone());
    if (!parse_flush_subtree_mb(config, m->flush_subtree_bytes_)) {
        return nullptr;
    }
    m->flush_check_bytes_ = vemo::flush_check_bytes(m->flush_subtree_bytes_);

    // 7. The trace and its capture.
    m->trace_id_ = vemo::trace_id();
    m->timestamp_ = vemo::timestamp();
    m->capture_ = TraceCapture::for_trace(m->db_path_, m->trace_id_, m->timestamp_);

    // 8. The creating thread's id, the frame and serializer helpers, the
    // working directory.
    std::optional<std::string> creating_thread_id = get_thread_id(m->creating_thread_.get());
    if (!creating_thread_id || !(m->getframe_ = attribute(m->sys_.get(), "_getframe"))) {
        return nullptr;
    }
    m->creating_thread_id_ = std::move(*creating_thread_id);
    m->serializer_ = values::serializer_state();
    if (m->serializer_ == nullptr || !(m->get_instructions_ = attribute(dis.get(), "get_instructions")) ||
        !read_working_directory(m->working_directory_)) {
        return nullptr;
    }
    m->frame_path_cache_ = std::make_unique<FramePathCache>(m->working_directory_);

    // 9. Owner id and alive flag.
    m->owner_ = thread_hooks::take_owner_id();
    m->alive_ = std::make_shared<std::atomic<bool>>(true);

    // 10. The root trace and the flags (already in their initial state).
    m->root_trace_id_ = m->trace_id_;
    return m;
}

VemoMonitor::~VemoMonitor() {
    if (alive_) {
        alive_->store(false, std::memory_order_seq_cst);
    }
}

std::string VemoMonitor::trace_id() {
    NamedMutexGuard lock = lock_attached(trace_id_mutex_);
    return trace_id_;
}

void VemoMonitor::set_trace_id(std::string trace_id) {
    NamedMutexGuard lock = lock_attached(trace_id_mutex_);
    trace_id_ = std::move(trace_id);
}

std::string VemoMonitor::root_trace_id() {
    NamedMutexGuard lock = lock_attached(root_trace_id_mutex_);
    return root_trace_id_;
}

void VemoMonitor::set_root_trace_id(std::string root_trace_id) {
    NamedMutexGuard lock = lock_attached(root_trace_id_mutex_);
    root_trace_id_ = std::move(root_trace_id);
}

double VemoMonitor::timestamp() {
    NamedMutexGuard lock = lock_attached(timestamp_mutex_);
    return timestamp_;
}

std::shared_ptr<TraceCapture> VemoMonitor::capture() {
    NamedMutexGuard lock = lock_attached(capture_mutex_);
    return capture_;
}

std::shared_ptr<TraceCapture> VemoMonitor::replace_capture(std::shared_ptr<TraceCapture> capture) {
    NamedMutexGuard lock = lock_attached(capture_mutex_);
    capture_generation_.fetch_add(1, std::memory_order_seq_cst);
    return std::exchange(capture_, std::move(capture));
}

ThreadFrameBuffers VemoMonitor::frames_registry_snapshot(std::uint64_t* generation) {
    NamedMutexGuard lock = lock_attached(registry_mutex_);
    if (generation != nullptr) {
        *generation = registry_generation();
    }
    return registry_;
}

ThreadFrameBuffers VemoMonitor::replace_frames_registry() {
    NamedMutexGuard lock = lock_attached(registry_mutex_);
    registry_generation_.fetch_add(1, std::memory_order_seq_cst);
    return std::exchange(registry_, ThreadFrameBuffers());
}

bool VemoMonitor::frames_registry_empty() {
    NamedMutexGuard lock = lock_attached(registry_mutex_);
    return registry_.empty();
}

std::pair<std::uint64_t, SharedThreadFrameBuffer> VemoMonitor::register_thread_frame_buffer(
    const std::string& thread_id) {
    NamedMutexGuard lock = lock_attached(registry_mutex_);
    auto it = registry_.find(thread_id);
    if (it != registry_.end()) {
        return {registry_generation(), it->second};
    }
    std::shared_ptr<TraceCapture> capture = this->capture();
    ensure(next_thread_token_ <= UINT32_MAX, "Vemo exhausted its per-capture thread token space");
    auto token = static_cast<std::uint32_t>(next_thread_token_++);
    auto buffer = std::make_shared<ThreadFrameBuffer>(std::move(capture), token);
    registry_.emplace(thread_id, buffer);
    return {registry_generation(), std::move(buffer)};
}

bool VemoMonitor::remember_thread(const std::string& thread_id, PyObject* thread) {
    {
        NamedMutexGuard lock = lock_attached(threads_mutex_);
        for (const auto& [id, remembered] : threads_) {
            if (id == thread_id) {
                return true;
            }
        }
    }
    // Read without the lock: reading the thread's attributes may run Python
    // code. Two first events of one thread cannot race (one thread).
    RememberedThread remembered{PyRef::steal(PyWeakref_NewRef(thread, nullptr)), true, {}};
    if (!remembered.reference) {
        PyErr_Clear();
        remembered = {PyRef::borrow(thread), false, {}};
    }
    if (!snapshot_thread(thread, remembered.snapshot)) {
        return false;
    }
    NamedMutexGuard lock = lock_attached(threads_mutex_);
    threads_.emplace_back(thread_id, std::move(remembered));
    return true;
}

void VemoMonitor::remember_foreign_thread(const std::string& thread_id, ThreadSnapshot snapshot) {
    NamedMutexGuard lock = lock_attached(threads_mutex_);
    for (const auto& [id, remembered] : threads_) {
        if (id == thread_id) {
            return;
        }
    }
    threads_.emplace_back(thread_id, RememberedThread{PyRef(), false, std::move(snapshot)});
}

std::vector<std::pair<std::string, SeenThread>> VemoMonitor::thread_objects() {
    NamedMutexGuard lock = lock_attached(threads_mutex_);
    std::vector<std::pair<std::string, SeenThread>> out;
    out.reserve(threads_.size());
    for (const auto& [id, remembered] : threads_) {
        if (!remembered.reference) {
            out.emplace_back(id, remembered.snapshot);
            continue;
        }
        if (!remembered.weak) {
            out.emplace_back(id, remembered.reference.clone());
            continue;
        }
        PyObject* object = nullptr;
        if (PyWeakref_GetRef(remembered.reference.get(), &object) > 0) {
            out.emplace_back(id, PyRef::steal(object));
        } else {
            PyErr_Clear();
            out.emplace_back(id, remembered.snapshot);
        }
    }
    return out;
}

void VemoMonitor::set_active(bool value) {
    if (value) {
        session_ended_.store(false, std::memory_order_seq_cst);
        alive_->store(true, std::memory_order_seq_cst);
        stack_skips_.take();
        session_generation_.fetch_add(1, std::memory_order_seq_cst);
        active_.store(true, std::memory_order_seq_cst);
    } else {
        session_generation_.fetch_add(1, std::memory_order_seq_cst);
        active_.store(false, std::memory_order_seq_cst);
    }
}

void VemoMonitor::set_timestamp(double value) {
    {
        NamedMutexGuard lock = lock_attached(timestamp_mutex_);
        timestamp_ = value;
    }
    std::shared_ptr<TraceCapture> fresh = TraceCapture::for_trace(db_path_, trace_id(), value);
    NamedMutexGuard registry = lock_attached(registry_mutex_);
    if (registry_.empty()) {
        NamedMutexGuard lock = lock_attached(capture_mutex_);
        capture_generation_.fetch_add(1, std::memory_order_seq_cst);
        capture_ = std::move(fresh);
    }
}

bool VemoMonitor::end_session(std::uint8_t tool_id) {
    if (line_events_ || !trace_points_.empty() || panicked()) {
        return false;
    }
    session_ended_.store(true, std::memory_order_seq_cst);
    alive_->store(false, std::memory_order_seq_cst);
    if (in_flight() != 0 || disabled_unfiltered() || writer_circuit_open()) {
        return false;
    }
    PyRef idle = new_idle_monitor(idle_filter_);
    if (!idle || !register_callbacks(idle.get(), tool_id)) {
        PyErr_Clear();
        return false;
    }
    store_idle_monitor(std::move(idle));
    return true;
}

bool VemoMonitor::begin_session(PyObject* self, std::uint8_t tool_id) {
    PyRef taken = take_idle_monitor();
    if (!taken) {
        PyErr_SetString(PyExc_RuntimeError, "Vemo's monitoring tool is not idle");
        return false;
    }
    session_ended_.store(true, std::memory_order_seq_cst);
    if (!register_callbacks(self, tool_id)) {
        PyObject* error = PyErr_GetRaisedException();
        release_tool(tool_id);
        PyErr_SetRaisedException(error);
        return false;
    }
    IdleFilter& previous = *reinterpret_cast<IdleMonitorObject*>(taken.get())->filter;
    // Both flags are taken, whatever the first one says.
    const bool previous_disabled = previous.take_disabled_any();
    const bool own_disabled = idle_filter_->take_disabled_any();
    const bool same = previous.same_filtering(*idle_filter_);
    if (previous_disabled || own_disabled || !same) {
        if (!restart_events()) {
            PyObject* error = PyErr_GetRaisedException();
            release_tool(tool_id);
            PyErr_SetRaisedException(error);
            return false;
        }
    }
    alive_->store(true, std::memory_order_seq_cst);
    session_ended_.store(false, std::memory_order_seq_cst);
    return true;
}

void VemoMonitor::disable_events() noexcept {
    if (!active()) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    if (!clear_events(TOOL_ID)) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

}  // namespace vemo
