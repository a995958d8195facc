/*
 * Builds a VemoProfiler from the host's Python profiler object by reading its attributes and its
 * config dict in a fixed order, returning null with the Python exception set at the first failure.
 * The helpers read an attribute as a new reference or as UTF-8 text, and check the trace id's form
 * before anything uses it. start_trace runs only after the trace id, the threading handles, the
 * flush settings and the database path are in place; the later steps fill the remaining fields.
 * The partly built profiler is held by a unique_ptr, so every early return frees it.
 */
#include "profiling/profiler.h"

#include <string_view>

#include "base/ulid.h"
#include "base/wall_clock.h"
#include "recording/frame_writer.h"
#include "base/internal_error.h"
#include "support/errors.h"

namespace vemo {

namespace {

// A new reference to object.<name>, or null with the lookup's exception set.
PyRef attribute(PyObject* object, const char* name) { return PyRef::steal(PyObject_GetAttrString(object, name)); }

// str(profiler.<name>) as UTF-8. False with the exception set.
bool text_attribute(PyObject* profiler, const char* name, std::string& out) {
    PyRef value = attribute(profiler, name);
    if (!value) {
        return false;
    }
    PyRef text = PyRef::steal(PyObject_Str(value.get()));
    return text && utf8_of(text.get(), out);
}

// A trace id names the trace's file beside the host's database, so only the
// form the recorder makes itself is taken: "trc_" and 26 Crockford base-32
// characters.
bool well_formed_trace_id(std::string_view id) {
    constexpr std::string_view PREFIX = "trc_";
    constexpr std::string_view DIGITS = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    // The length must be exactly 4 + 26 = 30 characters; a 29- or 31-character id fails here,
    // before any character is checked.
    if (id.size() != PREFIX.size() + 26 || id.substr(0, PREFIX.size()) != PREFIX) {
        return false;
    }
    // Each of the 26 characters must appear in DIGITS; the letters I, L, O and U are absent from
    // it, and the comparison is case-sensitive, so lowercase letters fail.
    for (char c : id.substr(PREFIX.size())) {
        if (DIGITS.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<VemoProfiler> VemoProfiler::new_from_python(PyObject* profiler) {
    // Built with new rather than make_unique, since the constructor is private and make_unique
    // could not reach it.
    std::unique_ptr<VemoProfiler> p(new VemoProfiler());

    // 1. The configuration and its snapshot.
    PyRef config = attribute(profiler, "config");
    if (!config) {
        return nullptr;
    }
    if (!PyDict_Check(config.get())) {
        PyErr_Format(PyExc_TypeError, "profiler.config must be a dict, not %.200s", Py_TYPE(config.get())->tp_name);
        return nullptr;
    }
    std::optional<Config> parsed = Config::from_dict(config.get());
    if (!parsed) {
        return nullptr;
    }
    p->config_ = std::move(*parsed);

    // 2. The filters table.
    PyRef filters = lookup_filters(config.get());

    // 3. The trace id.
    std::string trace_id;
    if (!text_attribute(profiler, "trace_id", trace_id)) {
        return nullptr;
    }
    if (!well_formed_trace_id(trace_id)) {
        PyErr_Format(PyExc_ValueError, "profiler.trace_id '%s' is not a trace id (\"trc_\" and a ULID)",
                     trace_id.c_str());
        return nullptr;
    }

    // 4. threading.current_thread, and the registering thread.
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    // current_thread is read from the module before the module reference is moved into p.
    if (!threading || !(p->current_thread_ = attribute(threading.get(), "current_thread"))) {
        return nullptr;
    }
    p->threading_ = std::move(threading);
    // The registering thread's object, kept so that its id can be read at step 13.
    p->creating_thread_ = PyRef::steal(PyObject_CallNoArgs(p->current_thread_.get()));
    if (!p->creating_thread_) {
        return nullptr;
    }

    // 5. Subtree flushing.
    if (!parse_flush_subtree_mb(config.get(), p->flush_subtree_bytes_)) {
        return nullptr;
    }
    // flush_check_bytes_ is derived from flush_subtree_bytes_, so it must follow the parse.
    p->flush_check_bytes_ = vemo::flush_check_bytes(p->flush_subtree_bytes_);

    // 6. The host's database.
    if (!text_attribute(profiler, "db_path", p->db_path_)) {
        return nullptr;
    }

    // 7. The start timestamp and the first capture.
    p->start_trace(std::move(trace_id), vemo::timestamp());

    // 8. - 10. Per-test traces, the configured name, the source.
    PyRef per_test = attribute(profiler, "one_trace_per_test");
    if (!per_test) {
        return nullptr;
    }
    // PyObject_IsTrue gives -1 with an exception set, so only a result of 1 counts as true.
    const int truth = PyObject_IsTrue(per_test.get());
    if (truth < 0) {
        return nullptr;
    }
    p->one_trace_per_test_ = truth == 1;
    PyRef name = attribute(profiler, "trace_name");
    if (!name) {
        return nullptr;
    }
    // None leaves name_ empty; any other value is read again as str(trace_name), which makes a
    // second attribute lookup.
    if (name.get() != Py_None) {
        p->name_.emplace();
        if (!text_attribute(profiler, "trace_name", *p->name_)) {
            return nullptr;
        }
        p->set_current_name(p->name_);
    }
    if (!text_attribute(profiler, "source", p->source_)) {
        return nullptr;
    }

    // 11. - 12. Filters and plugins.
    if (!load_filters(filters.get(), "include_frames", p->filters_.include) ||
        !load_filters(filters.get(), "ignore_frames", p->filters_.ignore)) {
        return nullptr;
    }
    std::optional<PluginTable> plugins = load_plugins(config.get());
    if (!plugins) {
        return nullptr;
    }
    p->plugins_ = std::move(*plugins);
    p->trace_points_ = read_trace_point_names(config.get());

    // 13. The registering thread's id.
    std::optional<std::string> creating_thread_id = get_thread_id(p->creating_thread_.get());
    if (!creating_thread_id) {
        return nullptr;
    }
    p->creating_thread_id_ = std::move(*creating_thread_id);

    // 14. - 18. The remaining settings, the serializer and the working
    // directory.
    if (!read_sqlite_busy_timeout(config.get(), p->sqlite_busy_timeout_) ||
        !read_bool_key(config.get(), "lightweight_repr", false, p->lightweight_repr_)) {
        return nullptr;
    }
    p->serializer_ = values::serializer_state();
    if (p->serializer_ == nullptr) {
        return nullptr;
    }
    // An unreadable working directory is treated as an internal error rather than a Python
    // exception: the pending exception is cleared and fail_internal is called instead of returning
    // null.
    if (!read_working_directory(p->working_directory_)) {
        PyErr_Clear();
        fail_internal("Current directory is invalid");
    }
    // The path cache is created after the working directory has been read, because it is
    // constructed from that directory.
    p->frame_path_cache_ = std::make_unique<FramePathCache>(p->working_directory_);
    if (!read_bool_key(config.get(), "omit_return_locals", false, p->omit_return_locals_) ||
        !resolve_max_value_bytes(config.get(), p->max_value_bytes_)) {
        return nullptr;
    }
    return p;
}

}  // namespace vemo
