// The calibration of repr reuse and the table of audit verdicts
// (values/repr_certify.h).

#include <cstring>
#include <fstream>
#include <sstream>

#include "values/repr_certify.h"

namespace vemo::values {

namespace {

// Once the table holds at least this many entries, process_audits sweeps out slots whose code
// object has died before adding new ones. Below this size, dead slots stay.
constexpr std::size_t VERDICTS_PRUNE_AT = 4096;

// build_canon sets this only after calibrate fully succeeds. Null means calibration has not run or
// was turned off by an ordinary exception, and canon() then returns null.
Canon* CANON = nullptr;  // set once at import, never freed

// Shared by every recording: the code source of the calibration.
constexpr const char* CALIBRATION_SOURCE = R"(
def repr_(self):
    return ""

def get_(self, obj, objtype=None):
    return None

def getter(self):
    return 1

def closure():
    captured = 1
    def inner():
        return captured
    return inner

class Repr:
    __repr__ = repr_

prop = property(getter)
)";

// Accepts one argument (METH_O) and returns None. calibrate wraps it into out.code_released.
PyObject* code_released(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef CODE_RELEASED_DEF = {"vemo_code_released", code_released, METH_O, nullptr};


}  // namespace

// ---------------------------------------------------------------------------
// Calibration

const Canon* canon() noexcept { return CANON; }

namespace {

// `module.name`, required to be a builtin function of that name bound to
// its module; a new reference, or null with an exception set.
PyObject* trusted_builtin(const char* module_name, const char* name) {
    // A failed import leaves module null with its exception set and skips the attribute lookup, so
    // the single check below covers both steps.
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    PyRef function = module ? PyRef::steal(PyObject_GetAttrString(module.get(), name)) : PyRef();
    if (!function) {
        return nullptr;
    }
    auto* c_function = reinterpret_cast<PyCFunctionObject*>(function.get());
    // Three conditions must hold: the exact builtin-function type, a method-table name equal to
    // the requested name, and a bound self that is the module just imported. A module attribute
    // rebound to any other callable is refused with RuntimeError.
    if (!PyCFunction_CheckExact(function.get()) || std::strcmp(c_function->m_ml->ml_name, name) != 0 ||
        c_function->m_self != module.get()) {
        PyErr_Format(PyExc_RuntimeError, "%s.%s is not the builtin", module_name, name);
        return nullptr;
    }
    return function.release();
}

// Builds the calibration into `out`; false with an exception set.
bool calibrate(Canon& out) {
    // A fresh namespace holding only the real builtins, so the calibration source runs apart from
    // every module's globals.
    PyRef globals = PyRef::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
        return false;
    }
    // Py_file_input runs the text as a module body, so its defs, class and property land in
    // globals.
    PyRef ran = PyRef::steal(PyRun_String(CALIBRATION_SOURCE, Py_file_input, globals.get(), globals.get()));
    if (!ran) {
        return false;
    }
    // Returns borrowed references that stay valid only while globals lives, that is, within this
    // function.
    auto item = [&](const char* name) { return PyDict_GetItemString(globals.get(), name); };
    PyObject* repr_fn = item("repr_");
    PyObject* repr_class = item("Repr");
    // Both must exist with the expected kinds before their slots are read through casts.
    if (repr_fn == nullptr || repr_class == nullptr || !PyFunction_Check(repr_fn) || !PyType_Check(repr_class)) {
        PyErr_SetString(PyExc_RuntimeError, "calibration source");
        return false;
    }
    // The repr slot of a class whose __repr__ is a Python function, recorded beside the defaults
    // of object and type.
    out.python_repr_slot = reinterpret_cast<PyTypeObject*>(repr_class)->tp_repr;
    out.object_repr_slot = PyBaseObject_Type.tp_repr;
    out.type_repr_slot = PyType_Type.tp_repr;
    out.function_vectorcall = reinterpret_cast<PyFunctionObject*>(repr_fn)->vectorcall;
    // Requiring the class slot to differ from object's default proves the class assignment
    // replaced it.
    if (out.python_repr_slot == nullptr || out.python_repr_slot == out.object_repr_slot ||
        out.function_vectorcall == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "calibration slots");
        return false;
    }
    // Where a property keeps its getter: the one word of the object that
    // holds it.
    PyObject* prop = item("prop");
    PyObject* getter = item("getter");
    if (prop == nullptr || getter == nullptr || Py_TYPE(prop) != &PyProperty_Type) {
        PyErr_SetString(PyExc_RuntimeError, "calibration property");
        return false;
    }
    // Checks each pointer-sized word after the object header, up to property's basic size, for the
    // getter. With a 16-byte header and 8-byte pointers, it tests offsets 16, 24, 32 and so on.
    std::size_t found_at = 0;
    int matches = 0;
    for (std::size_t at = sizeof(PyObject); at + sizeof(PyObject*) <= static_cast<std::size_t>(PyProperty_Type.tp_basicsize);
         at += sizeof(PyObject*)) {
        if (*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(prop) + at) == getter) {
            found_at = at;
            ++matches;
        }
    }
    // A missing or repeated match leaves the getter's position ambiguous, so calibration stops.
    if (matches != 1) {
        PyErr_SetString(PyExc_RuntimeError, "calibration property layout");
        return false;
    }
    out.property_fget_offset = found_at;

    PyRef class_name = PyRef::steal(PyUnicode_InternFromString("__class__"));
    if (!class_name) {
        return false;
    }
    // The descriptor found for __class__ on object itself; Canon takes its own reference to it
    // below.
    PyObject* class_descr = compat::type_lookup(&PyBaseObject_Type, class_name.get());
    if (class_descr == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "calibration __class__");
        return false;
    }
    out.object_class = Py_NewRef(class_descr);
    out.builtins_dict = Py_NewRef(PyEval_GetBuiltins());
    // A failed intern leaves an exception set, so all six are checked together.
    out.name_repr = PyUnicode_InternFromString("__repr__");
    out.name_module = PyUnicode_InternFromString("__module__");
    out.name_type = PyUnicode_InternFromString("type");
    out.name_id = PyUnicode_InternFromString("id");
    out.name_get_ident = PyUnicode_InternFromString("get_ident");
    out.name_thread = PyUnicode_InternFromString("_thread");
    if (out.name_repr == nullptr || out.name_module == nullptr || out.name_type == nullptr ||
        out.name_id == nullptr || out.name_get_ident == nullptr || out.name_thread == nullptr) {
        return false;
    }
    // Chained: each step runs only if the one before produced a value. The null check on
    // thread_module therefore catches a failure anywhere, with the first exception still set.
    out.builtin_id = trusted_builtin("builtins", "id");
    out.get_ident = out.builtin_id ? trusted_builtin("_thread", "get_ident") : nullptr;
    out.thread_module = out.get_ident ? PyImport_ImportModule("_thread") : nullptr;
    if (out.thread_module == nullptr) {
        return false;
    }

    // The audit module, beside the host package's __init__.
    PyRef host_name = PyRef::steal(PyUnicode_FromString("vemo"));
    // PyImport_GetModule only looks in sys.modules and imports nothing; an absent package with no
    // error becomes ImportError.
    PyRef host = host_name ? PyRef::steal(PyImport_GetModule(host_name.get())) : PyRef();
    if (!host) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "the host package is not imported");
        }
        return false;
    }
    PyRef host_file = PyRef::steal(PyObject_GetAttrString(host.get(), "__file__"));
    if (!host_file) {
        return false;
    }
    const char* file = PyUnicode_Check(host_file.get()) ? PyUnicode_AsUTF8(host_file.get()) : nullptr;
    if (file == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "vemo.__file__ is not a str");
        }
        return false;
    }
    std::string path(file);
    // Replaces the last path component, splitting on '/' only. For example,
    // "/site/vemo/__init__.py" becomes "/site/vemo/_repr_audit.py", and a path with no slash
    // yields the bare relative name.
    std::size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "_repr_audit.py";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The missing path itself is the message.
        PyErr_SetString(PyExc_FileNotFoundError, path.c_str());
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Compiled under its real path, so tracebacks from the audit name that file.
    PyRef code = PyRef::steal(Py_CompileString(text.str().c_str(), path.c_str(), Py_file_input));
    if (!code) {
        return false;
    }
    // A module object made by hand, not entered in sys.modules; its dict gets builtins and
    // __file__ before the code runs in it.
    PyRef module = PyRef::steal(PyModule_New("vemo._repr_audit"));
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    PyRef path_obj = PyRef::steal(PyUnicode_FromString(path.c_str()));
    if (!module || !builtins || !path_obj) {
        return false;
    }
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (PyDict_SetItemString(module_dict, "__builtins__", builtins.get()) < 0 ||
        PyDict_SetItemString(module_dict, "__file__", path_obj.get()) < 0) {
        return false;
    }
    PyRef executed = PyRef::steal(PyEval_EvalCode(code.get(), module_dict, module_dict));
    if (!executed) {
        return false;
    }
    PyObject* supported = PyDict_GetItemString(module_dict, "SUPPORTED");
    // A missing SUPPORTED counts as false, and a truth test that raises fails calibration.
    int truth = supported == nullptr ? 0 : PyObject_IsTrue(supported);
    if (truth < 0) {
        return false;
    }
    if (truth == 0) {
        PyErr_SetString(PyExc_RuntimeError, "the repr audit does not support this interpreter");
        return false;
    }
    PyObject* references = PyDict_GetItemString(module_dict, "_references");
    PyObject* classify = PyDict_GetItemString(module_dict, "classify");
    if (references == nullptr || classify == nullptr || !PyCallable_Check(classify)) {
        PyErr_SetString(PyExc_RuntimeError, "the repr audit lacks classify");
        return false;
    }
    // _references is called once, and only failure is checked; its result is not kept.
    PyRef referenced = PyRef::steal(PyObject_CallNoArgs(references));
    if (!referenced) {
        return false;
    }
    // Canon keeps its own reference; process_audits calls it with each code object to audit.
    out.classify = Py_NewRef(classify);
    out.code_released = PyCFunction_New(&CODE_RELEASED_DEF, nullptr);
    if (out.code_released == nullptr) {
        return false;
    }
    // The current frame evaluation function must be the interpreter's default. Any other one
    // raises RuntimeError, which build_canon treats as calibration turned off.
    out.default_eval_frame = compat::default_eval_frame_function();
    if (compat::eval_frame_function() != out.default_eval_frame) {
        PyErr_SetString(PyExc_RuntimeError, "a custom frame evaluation function is installed");
        return false;
    }
    return true;
}

}  // namespace

// Idempotent: after one success, later calls return at once.
bool build_canon() {
    if (CANON != nullptr) {
        return true;
    }
    // Held by unique_ptr, so on failure the struct itself is freed on return, after its references
    // are dropped below.
    auto built = std::make_unique<Canon>();
    if (calibrate(*built)) {
        CANON = built.release();
        return true;
    }
    // Partly filled: drop what it holds.
    Py_XDECREF(built->object_class);
    Py_XDECREF(built->builtins_dict);
    Py_XDECREF(built->classify);
    Py_XDECREF(built->code_released);
    Py_XDECREF(built->name_repr);
    Py_XDECREF(built->name_module);
    Py_XDECREF(built->name_type);
    Py_XDECREF(built->name_id);
    Py_XDECREF(built->name_get_ident);
    Py_XDECREF(built->name_thread);
    Py_XDECREF(built->builtin_id);
    Py_XDECREF(built->get_ident);
    Py_XDECREF(built->thread_module);
    // Failures that are Exception subclasses leave reuse off but let the caller go on. Others,
    // such as KeyboardInterrupt, stay set and return false.
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return true;  // no calibration: reuse stays off
    }
    return false;
}

// ---------------------------------------------------------------------------
// Verdict table

std::mutex& verdicts_lock() noexcept {
    // A function-local static, built once on first use; it guards the table returned by
    // verdicts().
    static std::mutex lock;
    return lock;
}

std::unordered_map<PyObject*, VerdictSlot>& verdicts() noexcept {
    // Never deleted, so no destructor runs over its entries during static teardown.
    static auto* table = new std::unordered_map<PyObject*, VerdictSlot>();  // lives as long as the process
    return *table;
}

namespace {

// The live slot of `code`, or null.
VerdictSlot* live_slot(PyObject* code) {
    // Keys are raw addresses, and a freed code object's address can come back for a new one. A
    // slot counts only while its weakref still resolves to this very object.
    auto found = verdicts().find(code);
    if (found == verdicts().end()) {
        return nullptr;
    }
    PyObject* target = nullptr;
    int alive = PyWeakref_GetRef(found->second.weakref.get(), &target);
    // An error from resolving the weakref is cleared, and the slot then counts as absent.
    if (alive < 0) {
        PyErr_Clear();
    }
    // The temporary strong reference is dropped at once; only the identity comparison needs it.
    Py_XDECREF(target);
    return alive == 1 && target == code ? &found->second : nullptr;
}

// Converts what classify returned; null verdict for "cannot be certified".
// False with an exception set when the conversion raised.
bool convert_verdict(PyObject* code, PyObject* result, std::shared_ptr<const Verdict>& out) {
    // Reset first, so every early return of true leaves a null verdict, meaning uncertifiable.
    out.reset();
    if (result == Py_None) {
        return true;
    }
    PyRef seq = PyRef::steal(PySequence_Fast(result, "a verdict is a sequence"));
    if (!seq) {
        return false;
    }
    // A sequence shorter than two items is uncertifiable rather than an error.
    if (PySequence_Fast_GET_SIZE(seq.get()) < 2) {
        return true;
    }
    PyObject* kind_obj = PySequence_Fast_GET_ITEM(seq.get(), 0);
    PyObject* payload = PySequence_Fast_GET_ITEM(seq.get(), 1);
    unsigned long kind = PyLong_AsUnsignedLong(kind_obj);
    // A negative or oversized kind raises, which is a conversion error, not a verdict.
    if (kind == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return false;
    }
    auto verdict = std::make_shared<Verdict>();
    switch (kind) {
    // The payload must be a pair of global names and field triples; any other length is
    // uncertifiable.
    case 1: {
        PyRef pair = PyRef::steal(PySequence_Fast(payload, "attribute fields"));
        if (!pair || PySequence_Fast_GET_SIZE(pair.get()) != 2) {
            return !pair ? false : true;
        }
        PyRef globals = PyRef::steal(PySequence_List(PySequence_Fast_GET_ITEM(pair.get(), 0)));
        if (!globals) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(globals.get()); ++i) {
            PyObject* name = PyList_GET_ITEM(globals.get(), i);
            // Only the global named "type" is accepted; any other name makes the code
            // uncertifiable. global_type records that it appeared.
            if (!PyUnicode_CheckExact(name) || PyUnicode_CompareWithASCIIString(name, "type") != 0) {
                return true;  // uncertifiable
            }
            verdict->global_type = true;
        }
        PyRef fields = PyRef::steal(PySequence_List(PySequence_Fast_GET_ITEM(pair.get(), 1)));
        if (!fields) {
            return false;
        }
        PyObject* co_names = reinterpret_cast<PyCodeObject*>(code)->co_names;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.get()); ++i) {
            PyRef triple = PyRef::steal(PySequence_Fast(PyList_GET_ITEM(fields.get(), i), "a field"));
            if (!triple) {
                return false;
            }
            if (PySequence_Fast_GET_SIZE(triple.get()) != 3) {
                return true;
            }
            Verdict::Field field;
            unsigned long origin = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(triple.get(), 0));
            unsigned long conversion = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(triple.get(), 2));
            if (PyErr_Occurred()) {
                return false;
            }
            // Accepted ranges: origin 0 to 1 and conversion 0 to 3; any other value is
            // uncertifiable.
            if (origin > 1 || conversion > 3) {
                return true;
            }
            field.origin = static_cast<std::uint32_t>(origin);
            field.conversion = static_cast<std::uint8_t>(conversion);
            PyRef indexes = PyRef::steal(PySequence_List(PySequence_Fast_GET_ITEM(triple.get(), 1)));
            if (!indexes) {
                return false;
            }
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(indexes.get()); ++j) {
                Py_ssize_t index = PyLong_AsSsize_t(PyList_GET_ITEM(indexes.get(), j));
                if (index == -1 && PyErr_Occurred()) {
                    return false;
                }
                // Each index must fall inside this code's co_names. With four names, indexes 0 to
                // 3 pass and 4 makes the code uncertifiable.
                if (index < 0 || index >= PyTuple_GET_SIZE(co_names)) {
                    return true;
                }
                field.names.push_back(static_cast<std::uint32_t>(index));
            }
            verdict->fields.push_back(std::move(field));
        }
        verdict->number = 0;
        break;
    }
    case 2:
    // Two non-negative cell indexes. Kind 2 gives number 1 and kind 3 gives number 2.
    case 3: {
        PyRef pair = PyRef::steal(PySequence_Fast(payload, "closure cells"));
        if (!pair) {
            return false;
        }
        if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
            return true;
        }
        Py_ssize_t guard_cell = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(pair.get(), 0));
        Py_ssize_t function_cell = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(pair.get(), 1));
        if (PyErr_Occurred()) {
            return false;
        }
        if (guard_cell < 0 || function_cell < 0) {
            return true;
        }
        verdict->number = kind == 2 ? 1 : 2;
        verdict->guard_cell = static_cast<std::uint32_t>(guard_cell);
        verdict->function_cell = static_cast<std::uint32_t>(function_cell);
        break;
    }
    case 4: {
        // The attribute's name, as its index in co_names.
        PyObject* co_names = reinterpret_cast<PyCodeObject*>(code)->co_names;
        // tuple.index raises ValueError for a name that co_names lacks. Being an Exception, that
        // ends with process_audits storing an uncertifiable verdict.
        PyRef index = PyRef::steal(PyObject_CallMethod(co_names, "index", "O", payload));
        if (!index) {
            return false;
        }
        Py_ssize_t at = PyLong_AsSsize_t(index.get());
        // A negative value here comes only from a failed conversion, so the result is false
        // exactly when an error is set.
        if (at < 0) {
            return !PyErr_Occurred();
        }
        verdict->number = 3;
        verdict->name_index = static_cast<std::uint32_t>(at);
        break;
    }
    // Kinds with no payload map one to one onto numbers 4 to 13; kind 20, for example, gives 8.
    case 5: verdict->number = 4; break;
    case 10: verdict->number = 5; break;
    case 11: verdict->number = 6; break;
    case 12: verdict->number = 7; break;
    case 20: verdict->number = 8; break;
    case 21: verdict->number = 9; break;
    case 22: verdict->number = 10; break;
    case 23: verdict->number = 11; break;
    case 26: verdict->number = 12; break;
    case 30: verdict->number = 13; break;
    // An unknown kind is uncertifiable, not an error.
    default: return true;
    }
    out = std::move(verdict);
    return true;
}

}  // namespace

// True only for a live slot that holds a null verdict. A code object never audited, or one whose
// slot died, gives false.
bool known_uncertifiable(PyObject* code) {
    VerdictSlot* slot = live_slot(code);
    return slot != nullptr && !slot->verdict;
}

bool process_audits(std::vector<PyRef>& pending) {
    // Dereferenced for classify, so this must run only after calibration succeeded.
    const Canon* c = canon();
    struct Result {
        PyRef weakref;
        std::shared_ptr<const Verdict> verdict;
    };
    std::vector<Result> results;
    bool ok = true;
    // First phase: classify runs Python code, so every call happens before the mutex is taken.
    for (PyRef& weakref : pending) {
        PyObject* code = nullptr;
        // Code objects that have already died are skipped.
        if (PyWeakref_GetRef(weakref.get(), &code) != 1) {
            PyErr_Clear();
            continue;
        }
        PyRef code_ref = PyRef::steal(code);
        std::shared_ptr<const Verdict> verdict;
        PyRef result = PyRef::steal(PyObject_CallOneArg(c->classify, code));
        if (!result || !convert_verdict(code, result.get(), verdict)) {
            // An ordinary exception downgrades this code object to uncertifiable. Any other
            // exception stops the loop and stays set, and the results gathered so far are still
            // stored.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                ok = false;  // keep the error for the caller
                break;
            }
            PyErr_Clear();
            verdict.reset();
        }
        results.push_back(Result{std::move(weakref), std::move(verdict)});
    }
    // Cleared in both cases, so weakrefs left unprocessed after a stop are dropped.
    pending.clear();
    std::lock_guard<std::mutex> lock(verdicts_lock());
    auto& table = verdicts();
    // Dead slots are swept only at this size, keeping each call cheap while the table is small.
    if (table.size() >= VERDICTS_PRUNE_AT) {
        for (auto it = table.begin(); it != table.end();) {
            PyObject* target = nullptr;
            int alive = PyWeakref_GetRef(it->second.weakref.get(), &target);
            Py_XDECREF(target);
            if (alive != 1) {
                PyErr_Clear();
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Result& result : results) {
        PyObject* code = nullptr;
        if (PyWeakref_GetRef(result.weakref.get(), &code) != 1) {
            PyErr_Clear();
            continue;
        }
        PyRef code_ref = PyRef::steal(code);
        // An existing live slot wins, so a code object queued twice keeps its first stored
        // verdict.
        if (live_slot(code) != nullptr) {
            continue;
        }
        // The key may still hold a dead slot for a reused address; this assignment replaces it.
        table[code] = VerdictSlot{std::move(result.weakref), std::move(result.verdict)};
    }
    return ok;
}

}  // namespace vemo::values
