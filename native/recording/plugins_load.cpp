// Loading the host's plugin descriptions into a tracer's table.
#include <string>

#include "base/internal_error.h"
#include "recording/plugins.h"
#include "runtime/config.h"

namespace vemo {

namespace {

// The keys of the six record types, by event code, and the code whose type
// each one defaults to when absent (-1: required).
struct RecordTypeKey {
    const char* key;
    int defaults_to;
};
// Indexed by event code. An event whose key is missing takes the type already read for its
// defaults_to code. For example, a description without "throw_type" reuses the type stored for
// code 2, which may itself be the copy of code 1's "return_type".
constexpr RecordTypeKey RECORD_TYPE_KEYS[EVENT_KIND_COUNT] = {
    {"call_type", -1},  {"return_type", -1}, {"unwind_type", 1},
    {"resume_type", 0}, {"yield_type", 1},   {"throw_type", 2},
};

// `description[key]`: 1 and a new reference when present, 0 when absent,
// -1 with an exception set.
int optional_item(PyObject* description, const char* key, PyRef& out) {
    // PyMapping_GetOptionalItem takes an object key, so the text is turned into a str first; if
    // that fails, -1 is returned with Python's exception set.
    PyRef key_obj = PyRef::steal(PyUnicode_FromString(key));
    if (!key_obj) {
        return -1;
    }
    PyObject* found = nullptr;
    // A missing key gives 0 and leaves found null without raising KeyError, so absence and failure
    // stay apart.
    int rc = PyMapping_GetOptionalItem(description, key_obj.get(), &found);
    // out owns the new reference, or is emptied when the key is absent or the lookup failed.
    out.reset(found);
    return rc;
}

// A required item; a missing key raises KeyError.
bool required_item(PyObject* description, const char* key, PyRef& out) {
    int rc = optional_item(description, key, out);
    // A 0 from optional_item means absent with no exception set, so KeyError is raised here with
    // the key as a str. If even that str cannot be built, its own exception stays set, and false
    // is still returned.
    if (rc == 0) {
        PyRef key_obj = PyRef::steal(PyUnicode_FromString(key));
        if (key_obj) {
            PyErr_SetObject(PyExc_KeyError, key_obj.get());
        }
        return false;
    }
    return rc > 0;
}

// Accepts str and its subclasses. The TypeError names the key and the value's type, so the message
// points at the field of the description that is wrong.
bool require_str(PyObject* value, const char* key) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "plugin description \"%s\" must be a str, not %.200s", key,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    return true;
}

// The value under `key`, or null when it is absent or None. Whether it can
// be called is found out when it is called.
bool get_callable(PyObject* description, const char* key, PyRef& out) {
    if (optional_item(description, key, out) < 0) {
        return false;
    }
    // None counts as absent, so a description may write None to mean "no callable" (optional_item
    // has already emptied out when the key is missing).
    if (out.get() == Py_None) {
        out.reset();
    }
    return true;
}

// An absent or None "events" leaves has_event_list false and event_mask untouched. Otherwise each
// str equal to an event text sets that event's bit: a list naming events 0 and 2 adds 0b101 to the
// mask.
bool read_events(PyObject* description, PluginProcessor::Description& out) {
    PyRef events;
    if (optional_item(description, "events", events) < 0) {
        return false;
    }
    if (!events || events.get() == Py_None) {
        return true;
    }
    // A str is a sequence too, so it is rejected first; otherwise its characters would be taken as
    // event names.
    if (PyUnicode_Check(events.get()) || !PySequence_Check(events.get())) {
        PyErr_Format(PyExc_TypeError, "plugin description \"events\" must be a sequence of str, not %.200s",
                     Py_TYPE(events.get())->tp_name);
        return false;
    }
    // PySequence_Fast yields a list or tuple for indexed access, raising TypeError with this
    // message for anything else.
    PyRef fast = PyRef::steal(PySequence_Fast(events.get(), "plugin description \"events\" must be a sequence"));
    if (!fast) {
        return false;
    }
    // Set before the items are checked, so an empty sequence still records that a list was given,
    // with no bits added.
    out.has_event_list = true;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "plugin description \"events\" must be a sequence of str, but holds %.200s",
                         Py_TYPE(item)->tp_name);
            return false;
        }
        // Texts that name no event are allowed; they never match.
        for (int event = 0; event < EVENT_KIND_COUNT; ++event) {
            // Every event text is compared with no early exit. A name given twice just sets the
            // same bit again.
            if (PyUnicode_CompareWithASCIIString(item, EVENT_TEXTS[event].data()) == 0) {
                out.event_mask |= static_cast<std::uint8_t>(1u << event);
            }
        }
    }
    return true;
}

// Everything of a description but its code names and context.
bool read_description(PyObject* description, PluginProcessor::Description& out) {
    // path_fragment is required, must be a str, and is stored as UTF-8. The three checks
    // short-circuit, so the first failure's exception is the one left set.
    PyRef fragment;
    if (!required_item(description, "path_fragment", fragment) || !require_str(fragment.get(), "path_fragment") ||
        !utf8_of(fragment.get(), out.path_fragment)) {
        return false;
    }
    // Types are read in code order so a default always finds its target filled: resume (3) copies
    // call (0), and throw (5) copies unwind (2), which may already be a copy of return (1).
    for (int event = 0; event < EVENT_KIND_COUNT; ++event) {
        const RecordTypeKey& type_key = RECORD_TYPE_KEYS[event];
        PyRef type;
        if (type_key.defaults_to < 0) {
            if (!required_item(description, type_key.key, type)) {
                return false;
            }
        } else {
            int rc = optional_item(description, type_key.key, type);
            if (rc < 0) {
                return false;
            }
            if (rc == 0) {
                // The defaults only point at lower codes, already read.
                type = out.record_types[type_key.defaults_to].clone();
            }
        }
        // Checks the required and present values. A copied default repeats a check that already
        // passed.
        if (!require_str(type.get(), type_key.key)) {
            return false;
        }
        out.record_types[event] = std::move(type);
    }
    PyRef subtype;
    int rc = optional_item(description, "subtype", subtype);
    // Unlike call and process, a subtype of None is not treated as absent: it fails the str check
    // with TypeError.
    if (rc < 0 || (rc > 0 && !require_str(subtype.get(), "subtype"))) {
        return false;
    }
    out.subtype = std::move(subtype);
    // Short-circuits, so a bad "call" stops before "process" and "events" are read.
    return get_callable(description, "call", out.call) && get_callable(description, "process", out.process) &&
           read_events(description, out);
}

// Without a build_context callable the context is a fresh empty dict. Otherwise the callable is
// called with config, and any result that is not a dict raises TypeError.
bool build_context(PyObject* description, PyObject* config, PyRef& out) {
    PyRef builder;
    if (!get_callable(description, "build_context", builder)) {
        return false;
    }
    if (!builder) {
        out = PyRef::steal(PyDict_New());
        return static_cast<bool>(out);
    }
    out = PyRef::steal(PyObject_CallOneArg(builder.get(), config));
    if (!out) {
        return false;
    }
    if (!PyDict_Check(out.get())) {
        PyErr_Format(PyExc_TypeError, "a plugin's build_context() must return a dict, not %.200s",
                     Py_TYPE(out.get())->tp_name);
        return false;
    }
    return true;
}

// Adds one PluginProcessor per name in co_names, all sharing one Description that is read when the
// first name arrives. An empty co_names adds nothing and never validates the other keys, though
// build_context has still run.
bool load_description(PyObject* description, PyObject* config, std::optional<std::uint64_t> max_value_bytes,
                      PluginTable& table) {
    if (!PyDict_Check(description)) {
        PyErr_Format(PyExc_TypeError, "a plugin description must be a dict, not %.200s",
                     Py_TYPE(description)->tp_name);
        return false;
    }
    PyRef co_names;
    if (!required_item(description, "co_names", co_names)) {
        return false;
    }
    // A str is an iterable of str too, but its characters are no code names.
    if (PyUnicode_Check(co_names.get())) {
        PyErr_SetString(PyExc_TypeError, "plugin description \"co_names\" must be an iterable of str, not a str");
        return false;
    }
    PyRef context;
    if (!build_context(description, config, context)) {
        return false;
    }
    // Any iterable is accepted; a non-iterable raises TypeError here.
    PyRef names = PyRef::steal(PyObject_GetIter(co_names.get()));
    if (!names) {
        return false;
    }
    std::shared_ptr<PluginProcessor::Description> shared;
    // PyIter_Next returns null both when the iterator ends and on error; the final PyErr_Occurred
    // tells the two apart.
    while (PyRef name = PyRef::steal(PyIter_Next(names.get()))) {
        if (!PyUnicode_Check(name.get())) {
            PyErr_Format(PyExc_TypeError, "plugin description \"co_names\" must hold str, not %.200s",
                         Py_TYPE(name.get())->tp_name);
            return false;
        }
        std::string text;
        if (!utf8_of(name.get(), text)) {
            return false;
        }
        if (!shared) {
            shared = std::make_shared<PluginProcessor::Description>();
            if (!read_description(description, *shared)) {
                return false;
            }
            // All processors of this description share the one context object.
            shared->context = context.clone();
            shared->max_value_bytes = max_value_bytes;
            shared->serializer = values::serializer_state();
            // A null serializer state ends loading as a failure.
            if (shared->serializer == nullptr) {
                return false;
            }
        }
        table.add(std::make_shared<PluginProcessor>(std::move(text), shared));
    }
    return !PyErr_Occurred();
}

}  // namespace

// Gets a list of description dicts from vemo.plugins.load_plugin_data(config) and loads each one
// into a new table. A failed import, lookup, call or wrong result type goes to fail_internal with
// the Python exception cleared. A bad max_value_mb or bad description returns nullopt with the
// exception set.
std::optional<PluginTable> load_plugins(PyObject* config) {
    PyRef module = PyRef::steal(PyImport_ImportModule("vemo.plugins"));
    if (!module) {
        PyErr_Clear();
        fail_internal("vemo.plugins should always be importable");
    }
    PyRef loader = PyRef::steal(PyObject_GetAttrString(module.get(), "load_plugin_data"));
    if (!loader) {
        PyErr_Clear();
        fail_internal("load_plugin_data should exist");
    }
    PyRef descriptions = PyRef::steal(PyObject_CallOneArg(loader.get(), config));
    if (!descriptions) {
        PyErr_Clear();
        fail_internal("load_plugin_data should be callable");
    }
    // No exception is pending here, so there is nothing to clear before failing.
    if (!PyList_Check(descriptions.get())) {
        fail_internal("load_plugin_data should return a list");
    }
    // Resolved once and copied into every description loaded below.
    std::optional<std::uint64_t> max_value_bytes;
    if (!resolve_max_value_bytes(config, max_value_bytes)) {
        return std::nullopt;
    }
    PluginTable table;
    // The list may change while descriptions run host code (build_context),
    // so it is indexed afresh each time.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()); ++i) {
        // PyList_GetItemRef returns a strong reference, so the description stays alive even if the
        // list shrinks. An index that is now out of range gives null with IndexError.
        PyRef description = PyRef::steal(PyList_GetItemRef(descriptions.get(), i));
        if (!description || !load_description(description.get(), config, max_value_bytes, table)) {
            return std::nullopt;
        }
    }
    return table;
}

}  // namespace vemo
