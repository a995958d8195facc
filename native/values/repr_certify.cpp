// The calibration, the verdict table, the recorder and the guard checks of
// repr reuse (values/repr_certify.h).

#include "values/repr_certify.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace vemo::values {

namespace {

constexpr std::uint32_t HUGE_INT_BITS = 2001;
constexpr std::size_t VERDICTS_PRUNE_AT = 4096;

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
)";

PyObject* code_released(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef CODE_RELEASED_DEF = {"vemo_code_released", code_released, METH_O, nullptr};

// Whether every key of `dict` (an exact dict) is an exact str.
bool str_keys_only(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

bool exact_scalar(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
           type == &PyComplex_Type || type == &PyBytes_Type || type == &PyBool_Type || object == Py_None;
}

bool huge_int(PyObject* object) noexcept {
    int64_t bits = static_cast<int64_t>(_PyLong_NumBits(object));
    if (bits < 0) {
        PyErr_Clear();
        return true;
    }
    return static_cast<std::uint64_t>(bits) >= HUGE_INT_BITS;
}

std::uint64_t float_bits(double value) noexcept {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The instance dict of `object`, or null (no error) when it has none.
PyRef instance_dict(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        return PyRef();
    }
    PyRef dict = PyRef::steal(PyObject_GenericGetDict(object, nullptr));
    if (!dict) {
        PyErr_Clear();
    }
    return dict;
}

// Whether the instance dict of `object`, if any, has only str keys.
bool instance_dict_ok(PyObject* object, bool& ok) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        ok = true;
        return true;
    }
    PyRef dict = instance_dict(object);
    if (!dict) {
        return false;
    }
    ok = PyDict_CheckExact(dict.get()) && str_keys_only(dict.get());
    return true;
}

bool guard_holds(const Guard& g) {
    switch (g.kind) {
    case 0:
        return *reinterpret_cast<const std::uintptr_t*>(g.object) == g.word;
    case 1:
        return *reinterpret_cast<const std::uint32_t*>(g.object) == static_cast<std::uint32_t>(g.word);
    case 2:
        return reinterpret_cast<std::uintptr_t>(Py_TYPE(g.object)) == g.word;
    case 3:
        return PyUnicode_GET_LENGTH(g.object) == PyUnicode_GET_LENGTH(g.owned.get()) &&
               PyUnicode_Compare(g.object, g.owned.get()) == 0;
    case 4: {
        int equal = PyObject_RichCompareBool(g.object, g.owned.get(), Py_EQ);
        if (equal < 0) {
            PyErr_Clear();
        }
        return equal == 1;
    }
    case 5:
        return float_bits(PyFloat_AS_DOUBLE(g.object)) == g.word;
    case 6: {
        Py_complex value = reinterpret_cast<PyComplexObject*>(g.object)->cval;
        return float_bits(value.real) == g.word && float_bits(value.imag) == g.word2;
    }
    case 7:
        return PyBytes_GET_SIZE(g.object) == PyBytes_GET_SIZE(g.owned.get()) &&
               std::memcmp(PyBytes_AS_STRING(g.object), PyBytes_AS_STRING(g.owned.get()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(g.object))) == 0;
    case 8: {
        if (PyTuple_GET_SIZE(g.object) != static_cast<Py_ssize_t>(g.items.size())) {
            return false;
        }
        for (std::size_t i = 0; i < g.items.size(); ++i) {
            if (PyTuple_GET_ITEM(g.object, static_cast<Py_ssize_t>(i)) != g.items[i]) {
                return false;
            }
        }
        return true;
    }
    case 9: {
        PyObject* target = nullptr;
        int alive = PyWeakref_GetRef(g.owned.get(), &target);
        if (alive < 0) {
            PyErr_Clear();
        }
        Py_XDECREF(target);
        return alive == 1 && target == g.object;
    }
    case 10: {
        auto* list = reinterpret_cast<PyListObject*>(g.object);
        if (PyList_GET_SIZE(g.object) != static_cast<Py_ssize_t>(g.items.size()) ||
            reinterpret_cast<std::uintptr_t>(list->ob_item) != g.word) {
            return false;
        }
        for (std::size_t i = 0; i < g.items.size(); ++i) {
            if (list->ob_item[i] != g.items[i]) {
                return false;
            }
        }
        return true;
    }
    case 11: {
        if (PySet_GET_SIZE(g.object) != static_cast<Py_ssize_t>(g.items.size())) {
            return false;
        }
        if (g.items.empty()) {
            return true;
        }
        // Iterating an exact set runs no Python code.
        PyRef iterator = PyRef::steal(PyObject_GetIter(g.object));
        if (!iterator) {
            PyErr_Clear();
            return false;
        }
        std::size_t i = 0;
        while (PyObject* key = PyIter_Next(iterator.get())) {
            bool same = i < g.items.size() && g.items[i] == key;
            Py_DECREF(key);
            if (!same) {
                return false;
            }
            ++i;
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return i == g.items.size();
    }
    case 12: {
        std::uint64_t version = compat::dict_version(g.object);
        if (version != 0 && version == g.word2) {
            return true;  // unchanged since it was recorded
        }
        if (PyDict_GET_SIZE(g.object) * 2 != static_cast<Py_ssize_t>(g.items.size())) {
            return false;
        }
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        std::size_t i = 0;
        while (PyDict_Next(g.object, &pos, &key, &value)) {
            if (i + 1 >= g.items.size() || g.items[i] != key || g.items[i + 1] != value) {
                return false;
            }
            i += 2;
        }
        return i == g.items.size();
    }
    case 13: {
        std::uint64_t version = compat::dict_version(g.object);
        if (version != 0 && version == g.word2) {
            return true;
        }
        if (!str_keys_only(g.object)) {
            return false;
        }
        PyObject* found = PyDict_GetItemWithError(g.object, g.owned.get());
        if (found == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return found == g.expected;
    }
    case 14: {
        bool ok = false;
        if (!instance_dict_ok(g.object, ok) || !ok) {
            return false;
        }
        PyObject* found = PyObject_GenericGetAttr(g.object, g.owned.get());
        if (found == nullptr) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(found);  // still held by the object or its class
        return found == g.expected;
    }
    default:
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Calibration

const Canon* canon() noexcept { return CANON; }

namespace {

// `module.name`, required to be a builtin function of that name bound to
// its module; a new reference, or null with an exception set.
PyObject* trusted_builtin(const char* module_name, const char* name) {
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    PyRef function = module ? PyRef::steal(PyObject_GetAttrString(module.get(), name)) : PyRef();
    if (!function) {
        return nullptr;
    }
    auto* c_function = reinterpret_cast<PyCFunctionObject*>(function.get());
    if (!PyCFunction_CheckExact(function.get()) || std::strcmp(c_function->m_ml->ml_name, name) != 0 ||
        c_function->m_self != module.get()) {
        PyErr_Format(PyExc_RuntimeError, "%s.%s is not the builtin", module_name, name);
        return nullptr;
    }
    return function.release();
}

// Builds the calibration into `out`; false with an exception set.
bool calibrate(Canon& out) {
    PyRef globals = PyRef::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
        return false;
    }
    PyRef ran = PyRef::steal(PyRun_String(CALIBRATION_SOURCE, Py_file_input, globals.get(), globals.get()));
    if (!ran) {
        return false;
    }
    auto item = [&](const char* name) { return PyDict_GetItemString(globals.get(), name); };
    PyObject* repr_fn = item("repr_");
    PyObject* repr_class = item("Repr");
    if (repr_fn == nullptr || repr_class == nullptr || !PyFunction_Check(repr_fn) || !PyType_Check(repr_class)) {
        PyErr_SetString(PyExc_RuntimeError, "calibration source");
        return false;
    }
    out.python_repr_slot = reinterpret_cast<PyTypeObject*>(repr_class)->tp_repr;
    out.object_repr_slot = PyBaseObject_Type.tp_repr;
    out.type_repr_slot = PyType_Type.tp_repr;
    out.function_vectorcall = reinterpret_cast<PyFunctionObject*>(repr_fn)->vectorcall;
    if (out.python_repr_slot == nullptr || out.python_repr_slot == out.object_repr_slot ||
        out.function_vectorcall == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "calibration slots");
        return false;
    }
    PyRef class_name = PyRef::steal(PyUnicode_InternFromString("__class__"));
    if (!class_name) {
        return false;
    }
    PyObject* class_descr = compat::type_lookup(&PyBaseObject_Type, class_name.get());
    if (class_descr == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "calibration __class__");
        return false;
    }
    out.object_class = Py_NewRef(class_descr);
    out.builtins_dict = Py_NewRef(PyEval_GetBuiltins());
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
    out.builtin_id = trusted_builtin("builtins", "id");
    out.get_ident = out.builtin_id ? trusted_builtin("_thread", "get_ident") : nullptr;
    out.thread_module = out.get_ident ? PyImport_ImportModule("_thread") : nullptr;
    if (out.thread_module == nullptr) {
        return false;
    }

    // The audit module, beside the host package's __init__.
    PyRef host_name = PyRef::steal(PyUnicode_FromString("vemo"));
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
    std::size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "_repr_audit.py";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        PyErr_SetString(PyExc_FileNotFoundError, path.c_str());
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    PyRef code = PyRef::steal(Py_CompileString(text.str().c_str(), path.c_str(), Py_file_input));
    if (!code) {
        return false;
    }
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
    PyRef referenced = PyRef::steal(PyObject_CallNoArgs(references));
    if (!referenced) {
        return false;
    }
    out.classify = Py_NewRef(classify);
    out.code_released = PyCFunction_New(&CODE_RELEASED_DEF, nullptr);
    if (out.code_released == nullptr) {
        return false;
    }
    out.default_eval_frame = compat::default_eval_frame_function();
    if (compat::eval_frame_function() != out.default_eval_frame) {
        PyErr_SetString(PyExc_RuntimeError, "a custom frame evaluation function is installed");
        return false;
    }
    return true;
}

}  // namespace

bool build_canon() {
    if (CANON != nullptr) {
        return true;
    }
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
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return true;  // no calibration: reuse stays off
    }
    return false;
}

// ---------------------------------------------------------------------------
// Verdict table

std::mutex& verdicts_lock() noexcept {
    static std::mutex lock;
    return lock;
}

std::unordered_map<PyObject*, VerdictSlot>& verdicts() noexcept {
    static auto* table = new std::unordered_map<PyObject*, VerdictSlot>();  // lives as long as the process
    return *table;
}

namespace {

// The live slot of `code`, or null.
VerdictSlot* live_slot(PyObject* code) {
    auto found = verdicts().find(code);
    if (found == verdicts().end()) {
        return nullptr;
    }
    PyObject* target = nullptr;
    int alive = PyWeakref_GetRef(found->second.weakref.get(), &target);
    if (alive < 0) {
        PyErr_Clear();
    }
    Py_XDECREF(target);
    return alive == 1 && target == code ? &found->second : nullptr;
}

// Converts what classify returned; null verdict for "cannot be certified".
// False with an exception set when the conversion raised.
bool convert_verdict(PyObject* code, PyObject* result, std::shared_ptr<const Verdict>& out) {
    out.reset();
    if (result == Py_None) {
        return true;
    }
    PyRef seq = PyRef::steal(PySequence_Fast(result, "a verdict is a sequence"));
    if (!seq) {
        return false;
    }
    if (PySequence_Fast_GET_SIZE(seq.get()) < 2) {
        return true;
    }
    PyObject* kind_obj = PySequence_Fast_GET_ITEM(seq.get(), 0);
    PyObject* payload = PySequence_Fast_GET_ITEM(seq.get(), 1);
    unsigned long kind = PyLong_AsUnsignedLong(kind_obj);
    if (kind == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return false;
    }
    auto verdict = std::make_shared<Verdict>();
    switch (kind) {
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
    case 4: verdict->number = 3; break;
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
    default: return true;
    }
    out = std::move(verdict);
    return true;
}

}  // namespace

bool known_uncertifiable(PyObject* code) {
    VerdictSlot* slot = live_slot(code);
    return slot != nullptr && !slot->verdict;
}

bool process_audits(std::vector<PyRef>& pending) {
    const Canon* c = canon();
    struct Result {
        PyRef weakref;
        std::shared_ptr<const Verdict> verdict;
    };
    std::vector<Result> results;
    bool ok = true;
    for (PyRef& weakref : pending) {
        PyObject* code = nullptr;
        if (PyWeakref_GetRef(weakref.get(), &code) != 1) {
            PyErr_Clear();
            continue;
        }
        PyRef code_ref = PyRef::steal(code);
        std::shared_ptr<const Verdict> verdict;
        PyRef result = PyRef::steal(PyObject_CallOneArg(c->classify, code));
        if (!result || !convert_verdict(code, result.get(), verdict)) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                ok = false;  // keep the error for the caller
                break;
            }
            PyErr_Clear();
            verdict.reset();
        }
        results.push_back(Result{std::move(weakref), std::move(verdict)});
    }
    pending.clear();
    std::lock_guard<std::mutex> lock(verdicts_lock());
    auto& table = verdicts();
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
        if (live_slot(code) != nullptr) {
            continue;
        }
        table[code] = VerdictSlot{std::move(result.weakref), std::move(result.verdict)};
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Guards

bool all_hold(const Guards& guards) {
    for (const Guard& g : guards) {
        if (!guard_holds(g)) {
            return false;
        }
    }
    return true;
}

std::uint64_t guard_words(const Guard& g) noexcept {
    std::uint64_t words = 4;
    switch (g.kind) {
    case 3: words += static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(g.owned.get())) / 2; break;
    case 4: words += 37; break;
    case 7: words += static_cast<std::uint64_t>(PyBytes_GET_SIZE(g.owned.get())) / 8; break;
    case 8:
    case 10:
    case 11:
    case 12: words += g.items.size(); break;
    default: break;
    }
    return words;
}

// ---------------------------------------------------------------------------
// The recorder

void Rec::reset() {
    guards_.clear();
    depth_ = 0;
    max_depth_ = 0;
    identified_.clear();
    typed_.clear();
    typeguarded_.clear();
    memo_.clear();
    pending_.clear();
    guarded_.clear();
    reason_ = nullptr;
    snapshot_dicts_ = 0;
    local_max_ = 0;
}

Guard& Rec::add(std::uint8_t kind, const void* object) {
    guards_.emplace_back();
    Guard& g = guards_.back();
    g.kind = kind;
    g.object = const_cast<PyObject*>(static_cast<const PyObject*>(object));
    return g;
}

RecordResult Rec::record(PyObject* value) {
    Step step = repr_dep(value);
    if (step == Step::Ok && guards_.size() > MAX_GUARDS) {
        step = fail("graph too large");
    }
    switch (step) {
    case Step::Ok: return RecordResult::Recorded;
    case Step::Pending: return RecordResult::Pending;
    default: return RecordResult::Failed;
    }
}

Rec::Step Rec::identify(PyObject* object) {
    if (compat::is_immortal(object) || identified_.count(object) != 0) {
        return Step::Ok;
    }
    if (guards_.size() >= MAX_GUARDS) {
        return fail("graph too large");
    }
    identified_.insert(object);
    PyTypeObject* type = Py_TYPE(object);
    if (typed_.insert(object).second) {
        add(2, object).word = reinterpret_cast<std::uintptr_t>(type);
    }
    if (type == &PyUnicode_Type) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(object);
        PyRef copy = PyRef::steal(PyUnicode_FromKindAndData(PyUnicode_KIND(object), PyUnicode_DATA(object), n));
        if (!copy) {
            PyErr_Clear();
            return fail("could not copy a str");
        }
        add(3, object).owned = std::move(copy);
    } else if (type == &PyLong_Type) {
        if (huge_int(object)) {
            return fail("huge int");
        }
        PyRef copy = PyRef::steal(compat::int_copy(object));
        if (!copy) {
            PyErr_Clear();
            return fail("could not copy an int");
        }
        add(4, object).owned = std::move(copy);
    } else if (type == &PyFloat_Type) {
        add(5, object).word = float_bits(PyFloat_AS_DOUBLE(object));
    } else if (type == &PyComplex_Type) {
        Py_complex value = reinterpret_cast<PyComplexObject*>(object)->cval;
        Guard& g = add(6, object);
        g.word = float_bits(value.real);
        g.word2 = float_bits(value.imag);
    } else if (type == &PyBytes_Type) {
        PyRef copy = PyRef::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object)));
        if (!copy) {
            PyErr_Clear();
            return fail("out of memory interning a name");
        }
        add(7, object).owned = std::move(copy);
    } else if (type == &PyTuple_Type) {
        Guard& g = add(8, object);
        Py_ssize_t n = PyTuple_GET_SIZE(object);
        g.items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            g.items.push_back(PyTuple_GET_ITEM(object, i));
        }
    }
    return Step::Ok;
}

Rec::Step Rec::type_of(PyObject* object) {
    if (!compat::is_immortal(object) && typed_.insert(object).second) {
        add(2, object).word = reinterpret_cast<std::uintptr_t>(Py_TYPE(object));
    }
    return Step::Ok;
}

Rec::Step Rec::type_guard(PyTypeObject* type) {
    if (typeguarded_.count(type) != 0) {
        return Step::Ok;
    }
    // A lookup gives the type a version tag when it has none yet.
    (void)compat::type_lookup(type, canon()->name_repr);
    if (type->tp_version_tag == 0) {
        return fail("type has no version tag");
    }
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return fail("type has no version tag");
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        PyObject* dict = base->tp_dict;
        if (dict == nullptr || !PyDict_CheckExact(dict) || !str_keys_only(dict)) {
            return fail("class dict with non-str keys");
        }
    }
    typeguarded_.insert(type);
    add(1, &type->tp_version_tag).word = type->tp_version_tag;
    return Step::Ok;
}

// Guards the names of `type` that its repr (or `__name__`, `__qualname__`)
// reads: the qualified name, the name and, with `module`, `__module__`.
Rec::Step Rec::type_names(PyTypeObject* type, bool module) {
    auto* as_object = reinterpret_cast<PyObject*>(type);
    if (Py_TYPE(as_object) != &PyType_Type) {
        return fail("metaclass");
    }
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        return Step::Ok;  // a static type's names never change
    }
    if (Step s = type_guard(type); s != Step::Ok) {
        return s;
    }
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
    for (PyObject** field : {&heap->ht_name, &heap->ht_qualname}) {
        if (*field == nullptr || !PyUnicode_CheckExact(*field)) {
            return fail("type name is not an exact str");
        }
        add(0, field).word = reinterpret_cast<std::uintptr_t>(*field);
        if (Step s = identify(*field); s != Step::Ok) {
            return s;
        }
    }
    if (module) {
        PyObject* dict = type->tp_dict;
        PyObject* found = dict == nullptr ? nullptr : PyDict_GetItemWithError(dict, canon()->name_module);
        if (found == nullptr) {
            PyErr_Clear();
            return fail("type dict");
        }
        if (!PyUnicode_CheckExact(found)) {
            return fail("type dict");
        }
        if (Step s = identify(found); s != Step::Ok) {
            return s;
        }
    }
    return Step::Ok;
}

Rec::Step Rec::list_guard(PyObject* list) {
    type_of(list);
    Guard& g = add(10, list);
    g.word = reinterpret_cast<std::uintptr_t>(reinterpret_cast<PyListObject*>(list)->ob_item);
    Py_ssize_t n = PyList_GET_SIZE(list);
    g.items.assign(reinterpret_cast<PyListObject*>(list)->ob_item, reinterpret_cast<PyListObject*>(list)->ob_item + n);
    return Step::Ok;
}

Rec::Step Rec::dict_version(PyObject* dict) {
    type_of(dict);
    Guard& g = add(12, dict);
    g.word2 = compat::dict_version(dict);
    g.items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)) * 2);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        g.items.push_back(key);
        g.items.push_back(value);
    }
    ++snapshot_dicts_;
    return Step::Ok;
}

Rec::Step Rec::repr_dep(PyObject* object) {
    for (const auto& [guard_set, guarded_object] : guarded_) {
        if (guard_set == object) {
            return fail("recursion guard set repr'd");
        }
    }
    if (exact_scalar(object)) {
        if (Py_TYPE(object) == &PyLong_Type && huge_int(object)) {
            return fail("huge int");
        }
        return identify(object);
    }
    if (auto found = memo_.find(object); found != memo_.end()) {
        if (depth_ + found->second + 1 <= MAX_DEPTH) {
            local_max_ = std::max(local_max_, depth_ + found->second + 1);
            return Step::Ok;
        }
        return fail("graph too deep");
    }
    if (guards_.size() >= MAX_GUARDS) {
        return fail("graph too large");
    }
    ++depth_;
    struct Leave {
        std::uint32_t& depth;
        ~Leave() { --depth; }
    } leave{depth_};
    if (depth_ > MAX_DEPTH) {
        return fail("graph too deep");
    }
    max_depth_ = std::max(max_depth_, depth_);
    const std::uint32_t outer_max = local_max_;
    local_max_ = depth_;
    Step step = Step::Ok;
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyTuple_Type) {
        step = identify(object);
        for (Py_ssize_t i = 0; step == Step::Ok && i < PyTuple_GET_SIZE(object); ++i) {
            step = repr_dep(PyTuple_GET_ITEM(object, i));
        }
    } else if (type == &PyList_Type) {
        step = list_guard(object);
        for (Py_ssize_t i = 0; step == Step::Ok && i < PyList_GET_SIZE(object); ++i) {
            step = repr_dep(PyList_GET_ITEM(object, i));
        }
    } else if (type == &PyDict_Type) {
        step = dict_version(object);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (step == Step::Ok && PyDict_Next(object, &pos, &key, &value)) {
            step = repr_dep(key);
            if (step == Step::Ok) {
                step = repr_dep(value);
            }
        }
    } else {
        type_of(object);
        step = type_guard(type);
        if (step == Step::Ok) {
            reprfunc slot = type->tp_repr;
            const Canon* c = canon();
            if (slot == c->type_repr_slot && PyType_Check(object)) {
                step = type_names(reinterpret_cast<PyTypeObject*>(object), true);
            } else if (slot == c->object_repr_slot) {
                step = type_names(type, true);
            } else if (slot == c->python_repr_slot) {
                PyObject* function = compat::type_lookup(type, canon()->name_repr);
                step = function == nullptr ? fail("no __repr__") : repr_function(function, object);
            } else {
                step = fail("C repr");
            }
        }
    }
    const std::uint32_t subtree = local_max_ - depth_;
    local_max_ = std::max(outer_max, local_max_);
    if (step == Step::Ok) {
        memo_[object] = subtree;
    }
    return step;
}

Rec::Step Rec::verdict(PyObject* function, std::shared_ptr<const Verdict>& out) {
    if (Py_TYPE(function) != &PyFunction_Type) {
        return fail("not a Python function");
    }
    if (Step s = identify(function); s != Step::Ok) {
        return s;
    }
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    if (f->vectorcall != canon()->function_vectorcall) {
        return fail("custom function vectorcall");
    }
    add(0, &f->vectorcall).word = reinterpret_cast<std::uintptr_t>(f->vectorcall);
    add(0, &f->func_code).word = reinterpret_cast<std::uintptr_t>(f->func_code);
    PyObject* code = f->func_code;
    if (auto found = verdicts().find(code); found != verdicts().end()) {
        PyObject* target = nullptr;
        int alive = PyWeakref_GetRef(found->second.weakref.get(), &target);
        if (alive < 0) {
            PyErr_Clear();
        }
        Py_XDECREF(target);
        if (alive == 1 && target == code) {
            if (!found->second.verdict) {
                return fail("uncertified code");
            }
            Guard& g = add(9, code);
            g.owned = PyRef::borrow(found->second.weakref.get());
            out = found->second.verdict;
            return Step::Ok;
        }
    }
    for (const PyRef& queued : pending_) {
        PyObject* target = nullptr;
        if (PyWeakref_GetRef(queued.get(), &target) == 1) {
            Py_DECREF(target);
            if (target == code) {
                return Step::Pending;
            }
        }
        PyErr_Clear();
    }
    PyRef weakref = PyRef::steal(PyWeakref_NewRef(code, canon()->code_released));
    if (!weakref) {
        PyErr_Clear();
        return fail("code without weak references");
    }
    pending_.push_back(std::move(weakref));
    return Step::Pending;
}

Rec::Step Rec::global(PyObject* function, PyObject* name, PyObject*& value) {
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    for (PyObject* dict : {f->func_globals, f->func_builtins}) {
        if (dict == nullptr || !PyDict_CheckExact(dict) || !str_keys_only(dict)) {
            return fail("dict with non-str keys");
        }
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (found == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
            return fail("dict lookup failed");
        }
        Guard& g = add(13, dict);
        g.owned = PyRef::borrow(name);
        g.expected = found;
        g.word2 = compat::dict_version(dict);
        if (found != nullptr) {
            value = found;
            return Step::Ok;
        }
    }
    return fail("global not found");
}

Rec::Step Rec::attr(PyObject* object, PyObject* name, PyObject*& value) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return fail("custom attribute access");
    }
    type_of(object);
    if (Step s = type_guard(type); s != Step::Ok) {
        return s;
    }
    PyObject* descr = compat::type_lookup(type, name);
    if (descr != nullptr) {
        PyTypeObject* descr_type = Py_TYPE(descr);
        if (descr_type == &PyMemberDescr_Type) {
            PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
            // The slot must belong to this object's layout (a descriptor
            // copied from another class into this one is not).
            if (member->type != Py_T_OBJECT_EX || (member->flags & Py_RELATIVE_OFFSET) ||
                !PyObject_TypeCheck(object, PyDescr_TYPE(descr))) {
                return fail("unsupported member");
            }
            auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + member->offset);
            if (*slot == nullptr) {
                return fail("unset slot");
            }
            add(0, slot).word = reinterpret_cast<std::uintptr_t>(*slot);
            value = *slot;
            return Step::Ok;
        }
        if (descr == canon()->object_class) {
            value = reinterpret_cast<PyObject*>(type);
            return Step::Ok;
        }
        if (descr_type->tp_descr_get != nullptr) {
            if (descr_type == &PyProperty_Type) {
                return fail("unsupported getter");
            }
            return fail(descr_type->tp_descr_set != nullptr ? "unsupported data descriptor"
                                                             : "attribute is a method or other descriptor");
        }
        if (descr_type->tp_descr_set != nullptr) {
            return fail("unsupported data descriptor");
        }
        // A plain class attribute: its type must not gain __get__ or
        // __set__ unnoticed.
        type_of(descr);
        if ((descr_type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) {
            if (Step s = type_guard(descr_type); s != Step::Ok) {
                return s;
            }
        }
    }
    bool dict_ok = false;
    if (!instance_dict_ok(object, dict_ok)) {
        return fail("instance dict has non-str keys");
    }
    if (!dict_ok) {
        return fail("instance dict has non-str keys");
    }
    PyObject* found = PyObject_GenericGetAttr(object, name);
    if (found == nullptr) {
        PyErr_Clear();
        return fail("missing attribute");
    }
    Py_DECREF(found);  // held by the instance dict or the class
    Guard& g = add(14, object);
    g.owned = PyRef::borrow(name);
    g.expected = found;
    value = found;
    return Step::Ok;
}

// Records what turning `value` into text by `conversion` reads.
Rec::Step Rec::field_value(PyObject* value, std::uint8_t conversion, bool from_type) {
    PyTypeObject* type = Py_TYPE(value);
    switch (conversion) {
    case 2:
        return repr_dep(value);
    case 3:
        if (type != &PyUnicode_Type) {
            return fail("operand not a str");
        }
        return identify(value);
    default:
        if (value == Py_None || type == &PyBool_Type || type == &PyUnicode_Type || type == &PyFloat_Type) {
            return identify(value);
        }
        if (type == &PyLong_Type) {
            return huge_int(value) ? fail("huge int") : identify(value);
        }
        return fail(from_type || PyType_Check(value) ? "str of a type" : "str of a non-builtin");
    }
}

Rec::Step Rec::repr_function(PyObject* function, PyObject* object) {
    std::shared_ptr<const Verdict> v;
    if (Step s = verdict(function, v); s != Step::Ok) {
        return s;
    }
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    if (v->number == 1 || v->number == 2) {
        return recursion_guarded(f, *v, object);
    }
    if (v->number != 0) {
        return fail("not a repr");
    }
    if (v->global_type) {
        PyObject* found = nullptr;
        if (Step s = global(function, canon()->name_type, found); s != Step::Ok) {
            return s;
        }
        if (found != reinterpret_cast<PyObject*>(&PyType_Type)) {
            return fail("global rebound");
        }
    }
    PyObject* co_names = reinterpret_cast<PyCodeObject*>(f->func_code)->co_names;
    for (const Verdict::Field& field : v->fields) {
        PyObject* current = object;
        bool from_type = false;
        if (field.origin == 1) {
            type_of(object);
            current = reinterpret_cast<PyObject*>(Py_TYPE(object));
            from_type = true;
        }
        for (std::uint32_t index : field.names) {
            if (static_cast<Py_ssize_t>(index) >= PyTuple_GET_SIZE(co_names)) {
                return fail("code names");
            }
            PyObject* name = PyTuple_GET_ITEM(co_names, index);
            if (!PyUnicode_CheckExact(name)) {
                return fail("code names");
            }
            if (PyType_Check(current)) {
                auto* type = reinterpret_cast<PyTypeObject*>(current);
                bool qualname = PyUnicode_CompareWithASCIIString(name, "__qualname__") == 0;
                if (!qualname && PyUnicode_CompareWithASCIIString(name, "__name__") != 0) {
                    return fail("unsupported type attribute");
                }
                if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
                    return fail("unsupported type attribute");
                }
                if (Step s = type_names(type, false); s != Step::Ok) {
                    return s;
                }
                auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
                current = qualname ? heap->ht_qualname : heap->ht_name;
                from_type = false;
                continue;
            }
            if (PyUnicode_CheckExact(current)) {
                return fail("attribute of a str");
            }
            if (Step s = attr(current, name, current); s != Step::Ok) {
                return s;
            }
            from_type = false;
        }
        if (Step s = field_value(current, field.conversion, from_type); s != Step::Ok) {
            return s;
        }
    }
    return Step::Ok;
}

// A global of `function` that must be the trusted object `trusted`.
Rec::Step Rec::trusted_global(PyObject* function, PyObject* name, PyObject* trusted, const char* reason) {
    PyObject* found = nullptr;
    if (Step s = global(function, name, found); s != Step::Ok) {
        return s;
    }
    return found == trusted ? Step::Ok : fail(reason);
}

// The standard library's recursion guard around a repr: `key = id(self),
// get_ident()`; a key already in the closure's set gives the fill value,
// else the wrapped function runs. The set must be empty (no repr of this
// class in progress anywhere) and stays guarded so.
Rec::Step Rec::recursion_guarded(PyFunctionObject* f, const Verdict& v, PyObject* object) {
    const Canon* c = canon();
    auto* function = reinterpret_cast<PyObject*>(f);
    PyObject* co_names = reinterpret_cast<PyCodeObject*>(f->func_code)->co_names;
    if (Step s = trusted_global(function, c->name_id, c->builtin_id, "global rebound"); s != Step::Ok) {
        return s;
    }
    // `_thread.get_ident()` (dataclasses of 3.12) or `get_ident()`.
    int through_module = PySequence_Contains(co_names, c->name_thread);
    if (through_module < 0) {
        PyErr_Clear();
        return fail("code names");
    }
    if (!through_module) {
        if (Step s = trusted_global(function, c->name_get_ident, c->get_ident, "get_ident rebound"); s != Step::Ok) {
            return s;
        }
    } else {
        if (Step s = trusted_global(function, c->name_thread, c->thread_module, "_thread rebound"); s != Step::Ok) {
            return s;
        }
        PyObject* module_dict = PyModule_GetDict(c->thread_module);
        PyObject* found = module_dict == nullptr ? nullptr : PyDict_GetItemWithError(module_dict, c->name_get_ident);
        if (found == nullptr) {
            PyErr_Clear();
            return fail("_thread module");
        }
        Guard& g = add(13, module_dict);
        g.owned = PyRef::borrow(c->name_get_ident);
        g.expected = found;
        g.word2 = compat::dict_version(module_dict);
        if (found != c->get_ident) {
            return fail("get_ident rebound");
        }
    }
    PyObject* closure = f->func_closure;
    if (closure == nullptr || !PyTuple_CheckExact(closure) ||
        static_cast<Py_ssize_t>(std::max(v.guard_cell, v.function_cell)) >= PyTuple_GET_SIZE(closure)) {
        return fail("closure shape");
    }
    PyObject* contents[2] = {nullptr, nullptr};
    const std::uint32_t cells[2] = {v.guard_cell, v.function_cell};
    for (int i = 0; i < 2; ++i) {
        PyObject* cell = PyTuple_GET_ITEM(closure, cells[i]);
        if (!PyCell_Check(cell)) {
            return fail("not a cell");
        }
        auto* as_cell = reinterpret_cast<PyCellObject*>(cell);
        if (as_cell->ob_ref == nullptr) {
            return fail("empty cell");
        }
        add(0, &as_cell->ob_ref).word = reinterpret_cast<std::uintptr_t>(as_cell->ob_ref);
        contents[i] = as_cell->ob_ref;
    }
    PyObject* guard_set = contents[0];
    if (!PySet_CheckExact(guard_set)) {
        return fail("closure shape");
    }
    if (PySet_GET_SIZE(guard_set) != 0) {
        return fail("recursive repr in progress");
    }
    for (const auto& [used_set, used_object] : guarded_) {
        if (used_set == guard_set && used_object == object) {
            return fail("shared recursion guard");
        }
    }
    type_of(guard_set);
    add(11, guard_set);  // stays empty
    guarded_.emplace_back(guard_set, object);
    Step step = repr_function(contents[1], object);
    guarded_.pop_back();
    return step;
}

}  // namespace vemo::values
