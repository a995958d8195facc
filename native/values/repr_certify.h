// Certification of reprs for reuse: which `__repr__` functions may have
// their text reused, and, for one live object, the guards that cover every
// piece of state its repr reads.
//
// A `__repr__` code object is judged once by the host's audit
// (`vemo/_repr_audit.py`, its `classify`), outside any recording; the
// answer (a `Verdict`) says what the function reads. The recorder (`Rec`)
// follows the verdict on a live object without running Python code and
// either yields a list of guards or the reason why the object cannot be
// certified. `all_hold` checks the guards later, again without running
// Python code.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/pyref.h"
#include "support/python.h"

namespace vemo::values {

// Reference facts about the running interpreter, learned once at import.
struct Canon {
    reprfunc python_repr_slot = nullptr;  // the repr slot of classes with a Python __repr__
    reprfunc object_repr_slot = nullptr;
    reprfunc type_repr_slot = nullptr;
    vectorcallfunc function_vectorcall = nullptr;  // plain Python functions
    PyObject* object_class = nullptr;              // object's "__class__" descriptor (strong)
    PyObject* builtins_dict = nullptr;             // strong
    PyObject* classify = nullptr;                  // the audit's classify (strong)
    PyObject* code_released = nullptr;             // weak reference callback (strong)
    _PyFrameEvalFunction default_eval_frame = nullptr;
    std::size_t property_fget_offset = 0;  // where a property keeps its getter
    // Trusted builtins (strong): builtins.id, _thread.get_ident, _thread.
    PyObject* builtin_id = nullptr;
    PyObject* get_ident = nullptr;
    PyObject* thread_module = nullptr;
    // Interned names (strong).
    PyObject* name_repr = nullptr;    // "__repr__"
    PyObject* name_module = nullptr;  // "__module__"
    PyObject* name_type = nullptr;    // "type"
    PyObject* name_id = nullptr;      // "id"
    PyObject* name_get_ident = nullptr;  // "get_ident"
    PyObject* name_thread = nullptr;  // "_thread"
};

// The calibration, or null when reuse cannot run in this process.
const Canon* canon() noexcept;

// Builds the calibration. Returns false with an exception set only for a
// failure that must fail the import (an error that is not an Exception);
// any other failure leaves no calibration.
bool build_canon();

// What the audit found a function to read. Only `number` 0 (attribute
// fields) is followed as a repr; the other numbers are stored as the audit
// gave them.
struct Verdict {
    struct Field {
        std::uint32_t origin = 0;  // 0 the object, 1 its type
        std::vector<std::uint32_t> names;  // indexes into co_names
        std::uint8_t conversion = 0;
    };
    std::uint32_t number = 0;
    bool global_type = false;
    // Number 2 (a recursion-guarded wrapper): the closure cells of the set
    // of reprs in progress and of the wrapped function.
    std::uint32_t guard_cell = 0;
    std::uint32_t function_cell = 0;
    // Number 3 (a getter returning an attribute of its object): the
    // attribute's index in co_names.
    std::uint32_t name_index = 0;
    std::vector<Field> fields;
};

struct Guard {
    std::uint8_t kind = 0;
    PyObject* object = nullptr;  // the guarded object (or word address), not owned
    std::uintptr_t word = 0;
    std::uintptr_t word2 = 0;
    PyObject* expected = nullptr;     // kinds 13 to 15: the object found (identity)
    PyRef owned;                      // a private copy, a key, or a weak reference
    std::vector<PyObject*> items;     // snapshots (identity)
};

using Guards = std::vector<Guard>;

// Whether every guard holds, in order; runs no Python code.
bool all_hold(const Guards& guards);

// The size of a guard for the cache's memory bound, in words.
std::uint64_t guard_words(const Guard& guard) noexcept;

// Where one recording ended.
enum class RecordResult { Recorded, Pending, Failed };

// The recorder's state for one recording. Its storage lives in the
// thread's cache and is reused.
class Rec {
public:
    static constexpr std::size_t MAX_GUARDS = 65536;
    static constexpr std::uint32_t MAX_DEPTH = 40;

    void reset();
    // Records the guards of `repr(value)`; call with the verdict table
    // locked (`verdicts_lock`) and garbage collection disabled.
    RecordResult record(PyObject* value);

    Guards take_guards() { return std::move(guards_); }
    std::uint32_t depth() const noexcept { return max_depth_; }
    const char* reason() const noexcept { return reason_; }
    // Weak references to code objects whose audit is due.
    std::vector<PyRef>& pending() noexcept { return pending_; }
    std::uint64_t snapshot_dicts() const noexcept { return snapshot_dicts_; }

private:
    enum class Step { Ok, Pending, Failed };

    Step fail(const char* reason) {
        reason_ = reason;
        return Step::Failed;
    }
    Guard& add(std::uint8_t kind, const void* object);
    Step repr_dep(PyObject* object);
    Step identify(PyObject* object);
    Step type_of(PyObject* object);
    Step type_guard(PyTypeObject* type);
    Step type_names(PyTypeObject* type, bool module);
    Step verdict(PyObject* function, std::shared_ptr<const Verdict>& out);
    Step repr_function(PyObject* function, PyObject* object);
    Step attr(PyObject* object, PyObject* name, PyObject*& value);
    Step global(PyObject* function, PyObject* name, PyObject*& value);
    Step dict_version(PyObject* dict);
    Step list_guard(PyObject* list);
    Step field_value(PyObject* value, std::uint8_t conversion, bool from_type);
    Step recursion_guarded(PyFunctionObject* function, const Verdict& verdict, PyObject* object);
    Step property_get(PyObject* object, PyObject* property, PyObject*& value);
    Step trusted_global(PyObject* function, PyObject* name, PyObject* trusted, const char* reason);

    Guards guards_;
    std::uint32_t depth_ = 0;
    std::uint32_t max_depth_ = 0;
    std::unordered_set<PyObject*> identified_;
    std::unordered_set<PyObject*> typed_;
    std::unordered_set<PyTypeObject*> typeguarded_;
    std::uint32_t local_max_ = 0;
    std::uint32_t getter_depth_ = 0;  // getters followed inside getters  // deepest level reached below the current object
    std::unordered_map<PyObject*, std::uint32_t> memo_;  // object -> subtree depth
    std::vector<PyRef> pending_;
    // (set of reprs in progress, object) of the guarded reprs being recorded.
    std::vector<std::pair<PyObject*, PyObject*>> guarded_;
    const char* reason_ = nullptr;
    std::uint64_t snapshot_dicts_ = 0;
};

// The verdict table: code object address -> slot.
struct VerdictSlot {
    PyRef weakref;  // to the code object
    std::shared_ptr<const Verdict> verdict;  // none: audited, uncertifiable
};

std::mutex& verdicts_lock() noexcept;
std::unordered_map<PyObject*, VerdictSlot>& verdicts() noexcept;

// Whether `code` was audited and found uncertifiable (call with the table
// locked).
bool known_uncertifiable(PyObject* code);

// Runs the audit of each pending code object and stores its verdict. Returns
// false with an exception set only for an error that is not an Exception.
bool process_audits(std::vector<PyRef>& pending);

}  // namespace vemo::values
