/*
 * Reads the tracer's configuration from a Python dict. Config::from_dict keeps each str key as
 * UTF-8 together with its value, in the dict's order. get and recorded_entries answer from that
 * list, and to_py_dict rebuilds a dict for storage. The free functions read single keys straight
 * from a config dict; most return false with a Python exception set on bad input. lookup_filters
 * instead treats an error as internal, and read_trace_point_names clears errors and returns what
 * it has.
 */
#include "runtime/config.h"

#include <algorithm>
#include <cmath>

#include "base/internal_error.h"

namespace vemo {

namespace {

constexpr const char* MAX_VALUE_MB_ERROR = "max_value_mb must be a non-negative number or false";
constexpr const char* FLUSH_SUBTREE_TRUE_ERROR =
    "flush_subtree_mb = true is not valid; use false to disable or a non-negative number to set the threshold";
constexpr const char* FLUSH_SUBTREE_ERROR = "flush_subtree_mb must be a non-negative number or false";
constexpr const char* FLUSH_SUBTREE_TOO_LARGE = "flush_subtree_mb is too large for this platform";

// 2**63 and 2**64 are exact as doubles and bound byte counts before conversion to uint64.
constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

bool is_unrecorded(std::string_view key) {
    return std::find(std::begin(UNRECORDED_KEYS), std::end(UNRECORDED_KEYS), key) != std::end(UNRECORDED_KEYS);
}

}  // namespace

// Copies the bytes, so out does not depend on the str staying alive. Fails with an exception when
// the str cannot be encoded as UTF-8.
bool utf8_of(PyObject* str, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) {
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

// sequence must come from PySequence_Fast. Items are appended to out, and on failure out is
// emptied, including anything it held before.
bool utf8_items(PyObject* sequence, const char* what, std::vector<std::string>& out) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(sequence, i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s must be a sequence of str, but holds %.200s", what,
                         Py_TYPE(item)->tp_name);
            out.clear();
            return false;
        }
        std::string text;
        if (!utf8_of(item, text)) {
            out.clear();
            return false;
        }
        out.push_back(std::move(text));
    }
    return true;
}

std::optional<Config> Config::from_dict(PyObject* dict) {
    Config config;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // dict must be a dict; its size only sizes the reserve.
    config.entries_.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "configuration keys must be str, not %.200s", Py_TYPE(key)->tp_name);
            return std::nullopt;
        }
        std::string text;
        if (!utf8_of(key, text)) {
            return std::nullopt;
        }
        config.entries_.emplace_back(std::move(text), PyRef::borrow(value));
    }
    return config;
}

// Linear scan returning the first match. The pointer belongs to this Config; null means absent.
PyObject* Config::get(std::string_view key) const noexcept {
    for (const auto& [name, value] : entries_) {
        if (name == key) {
            return value.get();
        }
    }
    return nullptr;
}

// Drops unrecorded keys and any user-given use_monitoring or RECORDED_BY_NATIVE_KEY, then appends
// both with the values set here, so each appears exactly once, at the end.
std::vector<std::pair<std::string, PyRef>> Config::recorded_entries(bool use_monitoring) const {
    std::vector<std::pair<std::string, PyRef>> out;
    out.reserve(entries_.size() + 2);
    for (const auto& [name, value] : entries_) {
        if (!is_unrecorded(name) && name != "use_monitoring" && name != RECORDED_BY_NATIVE_KEY) {
            out.emplace_back(name, value.clone());
        }
    }
    out.emplace_back("use_monitoring", PyRef::borrow(use_monitoring ? Py_True : Py_False));
    out.emplace_back(RECORDED_BY_NATIVE_KEY, PyRef::borrow(Py_True));
    return out;
}

PyRef Config::to_py_dict() const {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return dict;
    }
    for (const auto& [name, value] : recorded_entries(true)) {
        if (PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) {
            return PyRef();
        }
    }
    return dict;
}

// Returns 1 with a new reference, 0 when absent, and -1 with an exception set; config_dict must be
// a dict.
int config_lookup(PyObject* config_dict, const char* key, PyRef& out) {
    PyObject* found = nullptr;
    int rc = PyDict_GetItemStringRef(config_dict, key, &found);
    out.reset(found);
    return rc;
}

// Only True and False are accepted: 1 or 0 raise TypeError, and an absent key gives fallback.
bool read_bool_key(PyObject* config_dict, const char* key, bool fallback, bool& out) {
    PyRef value;
    int rc = config_lookup(config_dict, key, value);
    if (rc < 0) {
        return false;
    }
    if (rc == 0) {
        out = fallback;
        return true;
    }
    if (!PyBool_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "%s must be a bool, not %.200s", key, Py_TYPE(value.get())->tp_name);
        return false;
    }
    out = value.get() == Py_True;
    return true;
}

// An absent key gives DEFAULT_MAX_VALUE_BYTES, and None or False means no limit. Otherwise the
// number of MiB is converted and any fraction of a byte is dropped: 1.5 gives 1572864 bytes.
bool resolve_max_value_bytes(PyObject* config_dict, std::optional<std::uint64_t>& out) {
    PyRef value;
    int rc = config_lookup(config_dict, "max_value_mb", value);
    if (rc < 0) {
        return false;
    }
    if (rc == 0) {
        out = DEFAULT_MAX_VALUE_BYTES;
        return true;
    }
    PyObject* v = value.get();
    if (v == Py_None || v == Py_False) {
        out = std::nullopt;
        return true;
    }
    // True is an int too, so it is rejected here; False was handled above.
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) {
        PyErr_SetString(PyExc_ValueError, MAX_VALUE_MB_ERROR);
        return false;
    }
    // An int too large for a double overflows here and gets the same ValueError as other bad
    // values.
    PyRef as_float = PyRef::steal(PyNumber_Float(v));
    if (!as_float) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, MAX_VALUE_MB_ERROR);
        }
        return false;
    }
    double bytes = PyFloat_AS_DOUBLE(as_float.get()) * 1024.0 * 1024.0;
    // The upper bound of 2**63 bytes equals 8796093022208 MiB.
    if (!std::isfinite(bytes) || bytes < 0.0 || bytes >= TWO_POW_63) {
        PyErr_SetString(PyExc_ValueError, MAX_VALUE_MB_ERROR);
        return false;
    }
    out = static_cast<std::uint64_t>(bytes);
    return true;
}

// Accepts anything with __index__, so True gives 1. A negative value raises OverflowError from
// PyLong_AsSize_t and is rewritten with the message below.
bool read_sqlite_busy_timeout(PyObject* config_dict, std::size_t& out) {
    PyRef value;
    int rc = config_lookup(config_dict, "sqlite_busy_timeout", value);
    if (rc < 0) {
        return false;
    }
    if (rc == 0) {
        out = DEFAULT_SQLITE_BUSY_TIMEOUT;
        return true;
    }
    PyRef index = PyRef::steal(PyNumber_Index(value.get()));
    if (!index) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "sqlite_busy_timeout must be an int, not %.200s",
                         Py_TYPE(value.get())->tp_name);
        }
        return false;
    }
    std::size_t timeout = PyLong_AsSize_t(index.get());
    if (timeout == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "sqlite_busy_timeout must be an int of 0 or more that fits in a machine word");
        }
        return false;
    }
    out = timeout;
    return true;
}

// Unlike max_value_mb, any value PyFloat_AsDouble can convert is accepted, and any conversion
// error becomes ValueError. Up to 2**64 bytes is allowed.
bool parse_flush_subtree_mb(PyObject* config_dict, std::optional<std::uint64_t>& out) {
    PyRef value;
    int rc = config_lookup(config_dict, "flush_subtree_mb", value);
    if (rc < 0) {
        return false;
    }
    if (rc == 0) {
        out = DEFAULT_FLUSH_SUBTREE_BYTES;
        return true;
    }
    PyObject* v = value.get();
    if (v == Py_None || v == Py_False) {
        out = std::nullopt;
        return true;
    }
    if (v == Py_True) {
        PyErr_SetString(PyExc_ValueError, FLUSH_SUBTREE_TRUE_ERROR);
        return false;
    }
    double mb = PyFloat_AsDouble(v);
    if (mb == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, FLUSH_SUBTREE_ERROR);
        return false;
    }
    if (!std::isfinite(mb) || mb < 0.0) {
        PyErr_SetString(PyExc_ValueError, FLUSH_SUBTREE_ERROR);
        return false;
    }
    double bytes = mb * 1024.0 * 1024.0;
    if (bytes > TWO_POW_64) {
        PyErr_SetString(PyExc_ValueError, FLUSH_SUBTREE_TOO_LARGE);
        return false;
    }
    // Exactly 2**64 saturates to UINT64_MAX, since that double does not fit in uint64.
    out = bytes >= TWO_POW_64 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
    return true;
}

// Returns the threshold minus a margin of max(threshold/8, 64 MiB). For 1024 MiB that is 896 MiB,
// and for 100 MiB it is 36 MiB. The result is 0 when flushing is off, when the threshold is under
// 1 MiB, or when the margin exceeds the threshold: 32 MiB gives 0.
std::uint64_t flush_check_bytes(std::optional<std::uint64_t> flush_subtree_bytes) noexcept {
    if (!flush_subtree_bytes || *flush_subtree_bytes < MEBIBYTE) {
        return 0;
    }
    std::uint64_t threshold = *flush_subtree_bytes;
    std::uint64_t margin = std::max<std::uint64_t>(threshold / 8, 64 * MEBIBYTE);
    return margin <= threshold ? threshold - margin : 0;
}

// A missing "filters" gives an empty PyRef; a lookup error is an internal failure.
PyRef lookup_filters(PyObject* config_dict) {
    PyRef filters;
    if (config_lookup(config_dict, "filters", filters) < 0) {
        PyErr_Clear();
        fail_internal("config.get(\"filters\") should not raise.");
    }
    return filters;
}

// out is cleared first. filters may be any mapping. A missing key, or any error from the lookup,
// leaves out empty and still succeeds.
bool read_filter_list(PyObject* filters, const char* key, std::vector<std::string>& out) {
    out.clear();
    if (filters == nullptr) {
        return true;
    }
    PyRef key_obj = PyRef::steal(PyUnicode_FromString(key));
    if (!key_obj) {
        return false;
    }
    PyRef value = PyRef::steal(PyObject_GetItem(filters, key_obj.get()));
    if (!value) {
        PyErr_Clear();
        return true;
    }
    // A str is a sequence, but it is rejected so its characters are not taken as filter entries.
    if (PyUnicode_Check(value.get()) || !PySequence_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "filters[\"%s\"] must be a sequence of str, not %.200s", key,
                     Py_TYPE(value.get())->tp_name);
        return false;
    }
    PyRef fast = PyRef::steal(PySequence_Fast(value.get(), "filters entries must be a sequence of str"));
    if (!fast) {
        return false;
    }
    const std::string what = std::string("filters[\"") + key + "\"]";
    return utf8_items(fast.get(), what.c_str(), out);
}

// Reads config["trace_points"]["on_return"] on a best-effort basis. A missing or wrongly typed
// level returns the names gathered so far with any exception cleared, and items that are not str
// are skipped.
std::set<std::string> read_trace_point_names(PyObject* config_dict) {
    std::set<std::string> names;
    PyRef trace_points;
    if (config_lookup(config_dict, "trace_points", trace_points) <= 0) {
        PyErr_Clear();
        return names;
    }
    if (!PyDict_Check(trace_points.get())) {
        return names;
    }
    PyRef on_return;
    if (config_lookup(trace_points.get(), "on_return", on_return) <= 0) {
        PyErr_Clear();
        return names;
    }
    if (!PyList_Check(on_return.get())) {
        return names;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(on_return.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(on_return.get(), i);
        std::string text;
        if (PyUnicode_Check(item) && utf8_of(item, text)) {
            names.insert(std::move(text));
        } else {
            PyErr_Clear();
        }
    }
    return names;
}

}  // namespace vemo
