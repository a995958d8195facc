/*
 * Makes interned event texts, decides whether a processor matches an event through its
 * description's optional call, and keeps the plugin table from code name to processors. Processors
 * for a name are kept in the order they were added. Lookups and path checks return the first
 * match.
 */
#include "recording/plugins.h"

#include "base/internal_error.h"
#include "support/interrupts.h"

namespace vemo {

namespace {

// Interned once; the module runs in one interpreter per process.
PyObject* EVENT_TEXT_OBJECTS[EVENT_KIND_COUNT] = {};

}  // namespace

// Cached per event code; on failure nothing is stored, so a later call tries again.
PyObject* event_text_object(EventKind event) {
    PyObject*& text = EVENT_TEXT_OBJECTS[event_code(event)];
    if (text == nullptr) {
        std::string_view view = event_text(event);
        PyObject* made = PyUnicode_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size()));
        if (made == nullptr) {
            return nullptr;
        }
        PyUnicode_InternInPlace(&made);
        text = made;
    }
    return text;
}

// path_matcher_ is declared before description_, so `description` is still valid when the matcher
// reads its fragment.
PluginProcessor::PluginProcessor(std::string co_name, std::shared_ptr<const Description> description)
    : co_name_(std::move(co_name)),
      path_matcher_(description->path_fragment),
      description_(std::move(description)) {}

int PluginProcessor::matches_event(PyObject* frame, EventKind event, PyObject* arg) const {
    if (!wants_event(event)) {
        return 0;
    }
    PyObject* call = description_->call.get();
    if (call == nullptr) {
        return 1;
    }
    PyObject* text = event_text_object(event);
    if (text == nullptr) {
        return -1;
    }
    // The call gets four positional arguments; None stands in for a null `arg`.
    PyObject* args[] = {frame, text, arg != nullptr ? arg : Py_None, description_->context.get()};
    PyRef result;
    {
        DeferredInterrupt deferred;
        // The call runs inside a DeferredInterrupt scope that ends before its result is checked.
        result = PyRef::steal(PyObject_Vectorcall(call, args, 4, nullptr));
    }
    if (!result) {
        return -1;
    }
    // Only True or False pass; a truthy value such as 1 raises TypeError and returns -1.
    if (!PyBool_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "a plugin's call() must return a bool, not %.200s",
                     Py_TYPE(result.get())->tp_name);
        return -1;
    }
    return result.get() == Py_True ? 1 : 0;
}

const PluginProcessors* PluginTable::find(std::string_view co_name) const noexcept {
    auto it = by_name_.find(co_name);
    return it == by_name_.end() ? nullptr : &it->second;
}

const PluginProcessors* PluginTable::find(PyObject* co_name) const noexcept {
    // An empty table answers before any UTF-8 conversion; a conversion error is cleared, so this
    // lookup sets no exception.
    if (by_name_.empty()) {
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(co_name, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return find(std::string_view(utf8, static_cast<std::size_t>(size)));
}

bool PluginTable::has_processor_for(std::string_view co_name, std::string_view file_name) const noexcept {
    const PluginProcessors* processors = find(co_name);
    if (processors == nullptr) {
        return false;
    }
    // True at the first processor, in order, whose fragment occurs in the file name.
    for (const auto& processor : *processors) {
        if (processor->path_matches(file_name)) {
            return true;
        }
    }
    return false;
}

std::map<std::string, std::vector<std::string>, std::less<>> PluginTable::path_table() const {
    std::map<std::string, std::vector<std::string>, std::less<>> table;
    // The std::map orders names, so two tables with the same names and fragments compare equal
    // whatever their hash order.
    for (const auto& [name, processors] : by_name_) {
        std::vector<std::string>& fragments = table[name];
        for (const auto& processor : processors) {
            fragments.push_back(processor->path_matcher().needle());
        }
    }
    return table;
}

void PluginTable::add(std::shared_ptr<PluginProcessor> processor) {
    // Looks up by view first so an existing name is not copied; the processor is appended, keeping
    // the order of additions.
    auto it = by_name_.find(std::string_view(processor->co_name()));
    if (it == by_name_.end()) {
        it = by_name_.emplace(processor->co_name(), PluginProcessors{}).first;
    }
    it->second.push_back(std::move(processor));
}

}  // namespace vemo
