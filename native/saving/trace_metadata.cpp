/*
 * Builds the MessagePack payloads that describe a trace: one metadata map per trace and one
 * description map per thread. prepare_v3_trace_from_parts drives the work. It runs the four host
 * lookups, writes the configuration map into a buffer of its own, then writes the ten-key metadata
 * map and one description per entry of the thread table. A single ReadFailures is passed through
 * every read of that call. Ordinary exceptions become fallbacks and only the first is logged,
 * after everything is written. An exception that must reach the program stays set and ends the
 * call with nullopt.
 */
#include "saving/trace_metadata.h"

#include <cstdio>

#include "base/internal_error.h"
#include "base/msgpack_encoding.h"
#include "base/msgpack_write.h"
#include "diagnostics/error_reporting.h"

namespace vemo {
namespace {

// Starting reservation for the metadata buffer, not a limit on its size.
constexpr std::size_t METADATA_CAPACITY = 2048;
// Passed to the ByteBuffer of every thread description built in prepare_v3_trace_from_parts.
constexpr std::size_t THREAD_DESCRIPTION_CAPACITY = 256;

// On failure of either the import or the attribute read, the returned PyRef is null and that
// step's exception stays set; callers test only for null.
PyRef import_attribute(const char* module_name, const char* attribute) {
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    if (!module) {
        return module;
    }
    return PyRef::steal(PyObject_GetAttrString(module.get(), attribute));
}

// Leaves an ordinary exception behind (cleared); keeps one that must reach
// the program (KeyboardInterrupt, SystemExit) and reports false for it.
bool clear_ordinary_error() {
    // Must be called only while an exception is set, that is, right after a failed call.
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// Metadata only describes a trace: a part that cannot be read is written
// with a fallback so that the frames are still saved, and the first failure
// is reported once, when the trace's metadata is complete.
class ReadFailures {
public:
    // After a failed read (exception set): keeps the first ordinary
    // exception, clears it and answers true. An exception that must reach
    // the program stays set and the answer is false.
    bool absorb(const char* what) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return false;
        }
        // PyErr_GetRaisedException takes the exception and clears the indicator. When a first
        // exception is already kept, this later one is released at the end of the scope, so only
        // the first reaches warn.
        PyRef exception = PyRef::steal(PyErr_GetRaisedException());
        if (!first_) {
            what_ = what;
            first_ = std::move(exception);
        }
        return true;
    }

    // Logs nothing when every read succeeded; otherwise one warning that carries the first
    // exception.
    void warn(std::string_view trace_id) const {
        if (first_) {
            log_warning("Vemo saved trace " + std::string(trace_id) + " without part of its metadata: could not read " +
                            what_,
                        first_.get());
        }
    }

private:
    // Describes the part whose read failed first; combined into the warning text.
    std::string what_;
    // Owns the first absorbed exception; it stays null until absorb keeps one.
    PyRef first_;
};

// The key as a double-quoted literal with backslash escapes.
std::string quoted(std::string_view key) {
    std::string out = "\"";
    for (char c : key) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escape[16];
                    std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Goes to the C stdout rather than Python's sys.stdout, and is flushed at once so the line is not
// held in the stdio buffer.
void print_unsupported(std::string_view key) {
    std::string line = "unsupported config type: " + quoted(key) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Unsupported means the value fits no rule, or an ordinary exception was raised and cleared, and
// the entry is dropped. Failed means an exception that must reach the program is still set.
enum class Converted { Written, Unsupported, Failed };

// One configuration value by the first rule that applies.
Converted write_config_value(ByteBuffer& out, PyObject* value) {
    if (value == Py_None) {
        msgpack::write_nil(out);
        return Converted::Written;
    }
    if (PyUnicode_Check(value)) {
        std::string text;
        // When utf8_of fails with an ordinary exception, the entry is cleared and reported
        // Unsupported instead of failing the whole map.
        if (!utf8_of(value, text)) {
            return clear_ordinary_error() ? Converted::Unsupported : Converted::Failed;
        }
        msgpack::write_str(out, text);
        return Converted::Written;
    }
    if (PyBool_Check(value)) {
        msgpack::write_bool(out, value == Py_True);
        return Converted::Written;
    }
    if (PyLong_Check(value)) {
        int overflow = 0;
        // A nonzero overflow flag leaves no exception set. Such a value falls through to the float
        // rule; for example, 2**70 is written as the float64 1.18e21.
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0) {
            // -1 is also a valid result, so only a pending exception marks a failure.
            if (number == -1 && PyErr_Occurred()) {
                return clear_ordinary_error() ? Converted::Unsupported : Converted::Failed;
            }
            msgpack::write_int(out, number);
            return Converted::Written;
        }
        // Too large for 64 bits: stored as a float below.
    }
    double number = PyFloat_AsDouble(value);
    // A type without __float__ raises TypeError here, and an int too large for a double (10**400)
    // raises OverflowError. Both are ordinary exceptions, so the entry becomes Unsupported.
    if (number == -1.0 && PyErr_Occurred()) {
        return clear_ordinary_error() ? Converted::Unsupported : Converted::Failed;
    }
    msgpack::write_float64(out, number);
    return Converted::Written;
}

// An attribute as an unsigned integer, or nullopt when it is missing,
// None, not an int, negative, too large, or cannot be read.
bool read_optional_unsigned(PyObject* thread, const char* name, std::optional<std::uint64_t>& out) {
    // Reset first, so every early return below leaves nullopt as the fallback. The result is true
    // in each fallback case and false only when the exception must propagate.
    out.reset();
    PyRef value = PyRef::steal(PyObject_GetAttrString(thread, name));
    if (!value) {
        return clear_ordinary_error();
    }
    // bool is refused explicitly because it is an int subclass; True would otherwise be read as
    // ident 1.
    if (!PyLong_Check(value.get()) || PyBool_Check(value.get())) {
        return true;
    }
    // A negative int raises OverflowError here; it is cleared and the field stays nullopt.
    unsigned long long number = PyLong_AsUnsignedLongLong(value.get());
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return clear_ordinary_error();
    }
    out = number;
    return true;
}

// value is the raw result of a getattr or a call, so null means that call's exception is already
// set. A non-bool value, even 0 or 1, gets a TypeError, so on false an exception is always pending
// for the caller's absorb.
bool read_bool_result(PyObject* value, const char* what, bool& out) {
    if (value == nullptr) {
        return false;
    }
    if (!PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a bool, not %.200s", what, Py_TYPE(value)->tp_name);
        return false;
    }
    out = value == Py_True;
    return true;
}

}  // namespace

bool get_argv(std::vector<std::string>& out) {
    out.clear();
    PyRef argv = import_attribute("sys", "argv");
    if (!argv) {
        return false;
    }
    // A str is itself a sequence, so without this check PySequence_Fast would accept it and yield
    // one argument per character.
    if (PyUnicode_Check(argv.get())) {
        PyErr_SetString(PyExc_TypeError, "sys.argv must be a sequence of str, not a str");
        return false;
    }
    PyRef items = PyRef::steal(PySequence_Fast(argv.get(), "sys.argv must be a sequence of str"));
    if (!items) {
        return false;
    }
    return utf8_items(items.get(), "sys.argv", out);
}

// Reset on entry, so any false return leaves out as nullopt, which the metadata writes as no
// commit.
bool git_commit_sha(std::optional<std::string>& out) {
    out.reset();
    PyRef sha = import_attribute("vemo.git", "COMMIT_SHA");
    if (!sha) {
        return false;
    }
    // None is an accepted answer: true with out left empty.
    if (sha.get() == Py_None) {
        return true;
    }
    if (!PyUnicode_Check(sha.get())) {
        PyErr_Format(PyExc_TypeError, "vemo.git.COMMIT_SHA must be a str or None, not %.200s",
                     Py_TYPE(sha.get())->tp_name);
        return false;
    }
    std::string text;
    if (!utf8_of(sha.get(), text)) {
        return false;
    }
    out = std::move(text);
    return true;
}

bool vemo_version(std::string& out) {
    PyRef version = import_attribute("vemo.version", "__version__");
    if (!version) {
        return false;
    }
    if (!PyUnicode_Check(version.get())) {
        PyErr_Format(PyExc_TypeError, "vemo.version.__version__ must be a str, not %.200s",
                     Py_TYPE(version.get())->tp_name);
        return false;
    }
    return utf8_of(version.get(), out);
}

bool collect_environment(std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    PyRef function = import_attribute("vemo._platform_info", "environment");
    if (!function) {
        return false;
    }
    PyRef environment = PyRef::steal(PyObject_CallNoArgs(function.get()));
    if (!environment) {
        return false;
    }
    if (!PyDict_Check(environment.get())) {
        PyErr_Format(PyExc_TypeError, "vemo._platform_info.environment() must return a dict, not %.200s",
                     Py_TYPE(environment.get())->tp_name);
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Entries keep the dict's iteration order, which is the order in which the environment map is
    // written.
    while (PyDict_Next(environment.get(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError,
                         "vemo._platform_info.environment() must return a dict of str to str, but holds %.200s",
                         Py_TYPE(PyUnicode_Check(key) ? value : key)->tp_name);
            // Cleared on every failure, so a caller never writes a partial environment.
            out.clear();
            return false;
        }
        std::string key_text;
        std::string value_text;
        if (!utf8_of(key, key_text) || !utf8_of(value, value_text)) {
            out.clear();
            return false;
        }
        out.emplace_back(std::move(key_text), std::move(value_text));
    }
    return true;
}

bool write_config_map(ByteBuffer& out, const Config& config, bool use_monitoring) {
    // Entries go into a separate body first because the map header needs the entry count in front,
    // and that count is known only after every value is converted.
    ByteBuffer body;
    std::uint32_t count = 0;
    for (const auto& [key, value] : config.recorded_entries(use_monitoring)) {
        const std::size_t before = body.size();
        msgpack::write_str(body, key);
        switch (write_config_value(body, value.get())) {
            case Converted::Written:
                ++count;
                break;
            case Converted::Unsupported:
                // Removes the key already written for the dropped entry. For example, three
                // entries with one unsupported produce a header of 2 and two key/value pairs.
                body.truncate(before);
                print_unsupported(key);
                break;
            case Converted::Failed:
                // Returns before anything is written to out, so out holds no partial map.
                return false;
        }
    }
    msgpack::write_map_header(out, count);
    out.append(body.bytes());
    return true;
}

namespace {

void write_thread_fields(ByteBuffer& out, std::string_view thread_key, const ThreadSnapshot& thread, bool alive) {
    // The count 6 must match the six key/value pairs written below.
    msgpack::write_map_header(out, 6);
    msgpack::write_str_pair(out, "thread_id", thread_key);
    msgpack::write_str_pair(out, "name", thread.name);
    msgpack::write_int_pair(out, "ident", thread.ident);
    msgpack::write_int_pair(out, "native_id", thread.native_id);
    msgpack::write_key(out, "daemon");
    msgpack::write_bool(out, thread.daemon);
    msgpack::write_key(out, "is_alive");
    msgpack::write_bool(out, alive);
}

// The thread object's fields, each with its fallback when the object
// cannot give it: an empty name, no ident or native id, not a daemon, not
// alive (a `_DummyThread` of a finished foreign thread raises from
// is_alive()).
bool read_thread(PyObject* thread, ThreadSnapshot& out, ReadFailures& failures) {
    // Reset so that every field not read keeps the default of ThreadSnapshot as its fallback.
    out = ThreadSnapshot{};
    PyRef name = PyRef::steal(PyObject_GetAttrString(thread, "name"));
    // A name that is not a str gets a TypeError here, so the shared check below treats it like a
    // failed read.
    if (name && !PyUnicode_Check(name.get())) {
        PyErr_Format(PyExc_TypeError, "thread name must be a str, not %.200s", Py_TYPE(name.get())->tp_name);
    }
    // PyErr_Occurred catches that TypeError. utf8_of runs only for a str name with no exception
    // pending.
    if (!name || PyErr_Occurred() || !utf8_of(name.get(), out.name)) {
        out.name.clear();
        if (!failures.absorb("a thread's name")) {
            return false;
        }
    }
    // These failures are not passed to failures. read_optional_unsigned clears ordinary exceptions
    // itself, so an unreadable ident or native_id is never logged, and false here means only an
    // exception that must propagate.
    if (!read_optional_unsigned(thread, "ident", out.ident) ||
        !read_optional_unsigned(thread, "native_id", out.native_id)) {
        return false;
    }
    // A null result goes straight to read_bool_result, which returns false with the getattr
    // exception still set for absorb.
    PyRef daemon_value = PyRef::steal(PyObject_GetAttrString(thread, "daemon"));
    if (!read_bool_result(daemon_value.get(), "thread.daemon", out.daemon)) {
        out.daemon = false;
        if (!failures.absorb("whether a thread is a daemon")) {
            return false;
        }
    }
    return true;
}

bool write_thread_description(ByteBuffer& out, std::string_view thread_key, const SeenThread& thread,
                              ReadFailures& failures) {
    // A thread whose object is gone is written from its snapshot, or from an empty snapshot when
    // it has none, and always as not alive.
    if (!thread.object) {
        write_thread_fields(out, thread_key, thread.gone.value_or(ThreadSnapshot{}), false);
        return true;
    }
    ThreadSnapshot fields;
    if (!read_thread(thread.object.get(), fields, failures)) {
        return false;
    }
    bool alive = false;
    // is_alive() is called only on a live object, after its fields are read.
    PyRef alive_value = PyRef::steal(PyObject_CallMethod(thread.object.get(), "is_alive", nullptr));
    if (!read_bool_result(alive_value.get(), "thread.is_alive()", alive)) {
        alive = false;
        if (!failures.absorb("whether a thread is alive")) {
            return false;
        }
    }
    write_thread_fields(out, thread_key, fields, alive);
    return true;
}

}  // namespace

bool snapshot_thread(PyObject* thread, ThreadSnapshot& out) {
    // A local ReadFailures is never asked to warn, so ordinary failures of a snapshot are dropped
    // silently and only the fallbacks remain.
    ReadFailures failures;
    return read_thread(thread, out, failures);
}

std::optional<PreparedTrace> prepare_v3_trace_from_parts(const TraceMetadataInputs& inputs, const ThreadTable& threads,
                                                         const ThreadTokens& tokens) {
    ReadFailures failures;
    std::string version;
    if (!vemo_version(version)) {
        version = "unknown";
        if (!failures.absorb("vemo.version.__version__")) {
            return std::nullopt;
        }
    }
    std::optional<std::string> commit_sha;
    // git_commit_sha leaves commit_sha as nullopt on failure, so an absorbed failure writes no
    // commit.
    if (!git_commit_sha(commit_sha) && !failures.absorb("vemo.git.COMMIT_SHA")) {
        return std::nullopt;
    }
    std::vector<std::string> argv;
    if (!get_argv(argv)) {
        argv.clear();
        if (!failures.absorb("sys.argv")) {
            return std::nullopt;
        }
    }
    std::vector<std::pair<std::string, std::string>> environment;
    // collect_environment clears environment on failure, so an absorbed failure writes an empty
    // map.
    if (!collect_environment(environment) && !failures.absorb("the platform environment")) {
        return std::nullopt;
    }
    ensure(inputs.config != nullptr, "trace metadata needs the tracer's configuration");
    ByteBuffer config_map;
    // Not absorbed: write_config_map already drops entries whose values fail ordinarily, so false
    // here means an exception that must propagate.
    if (!write_config_map(config_map, *inputs.config, inputs.use_monitoring)) {
        return std::nullopt;
    }

    PreparedTrace prepared;
    ByteBuffer& out = prepared.metadata;
    out.reserve(METADATA_CAPACITY);
    // The ten keys are trace_id, trace_name, current_thread_id, timestamp, current_commit_sha,
    // root_trace_id, meta, command_line_args, frames_of_interest and frames. Adding a key means
    // changing this count.
    msgpack::write_map_header(out, 10);
    msgpack::write_str_pair(out, "trace_id", inputs.trace_id);
    msgpack::write_str_pair(out, "trace_name", inputs.trace_name);
    msgpack::write_str_pair(out, "current_thread_id", inputs.current_thread_id);
    msgpack::write_f64_pair(out, "timestamp", inputs.timestamp);
    msgpack::write_str_pair(out, "current_commit_sha", commit_sha);
    msgpack::write_str_pair(out, "root_trace_id", inputs.root_trace_id);
    msgpack::write_key(out, "meta");
    // meta holds four keys: version, source, environment and config. command_line_args after it
    // belongs to the outer map.
    msgpack::write_map_header(out, 4);
    msgpack::write_str_pair(out, "version", version);
    msgpack::write_str_pair(out, "source", inputs.source);
    msgpack::write_key(out, "environment");
    msgpack::write_map_header(out, static_cast<std::uint32_t>(environment.size()));
    for (const auto& [key, value] : environment) {
        msgpack::write_str(out, key);
        msgpack::write_str(out, value);
    }
    msgpack::write_key(out, "config");
    out.append(config_map.bytes());
    msgpack::write_key(out, "command_line_args");
    msgpack::write_array_header(out, static_cast<std::uint32_t>(argv.size()));
    for (const std::string& arg : argv) {
        msgpack::write_str(out, arg);
    }
    msgpack::write_key(out, "frames_of_interest");
    // Both are always written empty here.
    msgpack::write_array_header(out, 0);
    msgpack::write_key(out, "frames");
    msgpack::write_map_header(out, 0);

    prepared.threads.reserve(threads.size());
    // Threads are described in the map's key order, and each one must already have a token.
    for (const auto& [key, thread] : threads) {
        auto token = tokens.find(key);
        if (token == tokens.end()) {
            PyErr_Format(PyExc_RuntimeError, "missing v3 thread token for %s", key.c_str());
            return std::nullopt;
        }
        ThreadRecord record{token->second, ByteBuffer(THREAD_DESCRIPTION_CAPACITY)};
        if (!write_thread_description(record.description, key, thread, failures)) {
            return std::nullopt;
        }
        prepared.threads.push_back(std::move(record));
    }
    // Runs only after every part has been written, so at most one warning is logged per trace.
    failures.warn(inputs.trace_id);
    return prepared;
}

}  // namespace vemo
