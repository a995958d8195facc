#include "values/construction.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "support/frame_layout.h"
#include "support/pyref.h"
#include "values/payload.h"

namespace vemo::values::construction {

namespace {

// Walk states.
constexpr std::uint8_t UNDECIDED = 0;  // not probed yet, or the last probe was inconclusive
constexpr std::uint8_t PROBING = 1;
constexpr std::uint8_t VALID = 2;
constexpr std::uint8_t INVALID = 3;

std::atomic<std::uint8_t> STATE{UNDECIDED};
// Inconclusive probes so far; the 65th makes the walk invalid.
std::atomic<std::uint32_t> INCONCLUSIVE_PROBES{0};
constexpr std::uint32_t MAX_INCONCLUSIVE_BEFORE = 63;

std::atomic<bool> CHECK_OFF{false};
std::atomic<bool> NATIVE_OFF{false};
std::atomic<bool> SWITCHES_READ{false};

// Frames visited at most by one walk.
constexpr std::size_t MAX_FRAMES = 4'194'303;

// Local kinds of the code object's localspluskinds.
constexpr unsigned char KIND_LOCAL = 0x20;
constexpr unsigned char KIND_CELL = 0x40;

// Layout facts, found once. CO_NAME_WORD: 0 not looked for yet (or the
// look was interrupted), -1 not found, else the word position of co_name in
// a code object. The two words before co_filename (just before co_name)
// hold co_localsplusnames and co_localspluskinds.
std::atomic<int> CO_NAME_WORD{0};
std::array<std::uint8_t, 2> RETURN_OPCODES{};
std::size_t RETURN_OPCODE_COUNT = 0;

// Interned constructor names, made once.
PyObject* INIT = nullptr;
PyObject* POST_INIT = nullptr;
PyObject* SETSTATE = nullptr;
PyObject* NEW = nullptr;

bool make_names() noexcept {
    if (NEW != nullptr) {
        return true;
    }
    PyObject* init = PyUnicode_InternFromString("__init__");
    PyObject* post_init = PyUnicode_InternFromString("__post_init__");
    PyObject* setstate = PyUnicode_InternFromString("__setstate__");
    PyObject* new_name = PyUnicode_InternFromString("__new__");
    if (init == nullptr || post_init == nullptr || setstate == nullptr || new_name == nullptr) {
        Py_XDECREF(init);
        Py_XDECREF(post_init);
        Py_XDECREF(setstate);
        Py_XDECREF(new_name);
        return false;
    }
    INIT = init;
    POST_INIT = post_init;
    SETSTATE = setstate;
    NEW = new_name;
    return true;
}

// Code objects the walk found not to be constructors, so that a deep stack
// costs one table probe per frame. A code watcher clears a slot when its
// code object is created or destroyed, so a new code object at a freed
// address is never taken for the old one; without the watcher nothing is
// remembered.
namespace known_code {

constexpr std::size_t SIZE = 256;
std::array<std::atomic<std::uintptr_t>, SIZE> TABLE{};
// 0 not yet, 1 a code watcher is installed, 2 installing failed.
std::atomic<std::uint8_t> WATCHING{0};
// The code object whose destruction is being reported.
std::atomic<std::uintptr_t> DYING{0};

std::size_t slot(std::uintptr_t address) noexcept { return ((address >> 4) ^ (address >> 12)) & 0xFF; }

bool contains(PyObject* code) noexcept {
    auto address = reinterpret_cast<std::uintptr_t>(code);
    return TABLE[slot(address)].load(std::memory_order_relaxed) == address;
}

int watch(PyCodeEvent event, PyCodeObject* code) noexcept {
    auto address = reinterpret_cast<std::uintptr_t>(code);
    std::uintptr_t expected = address;
    TABLE[slot(address)].compare_exchange_strong(expected, 0, std::memory_order_relaxed);
    DYING.store(event == PY_CODE_EVENT_DESTROY ? address : 0, std::memory_order_relaxed);
    return 0;
}

void remember(PyObject* code) noexcept {
    std::uint8_t watching = WATCHING.load(std::memory_order_acquire);
    if (watching == 0) {
        int id = PyCode_AddWatcher(watch);
        if (id < 0) {
            PyErr_Clear();
            watching = 2;
        } else {
            watching = 1;
        }
        WATCHING.store(watching, std::memory_order_release);
    }
    auto address = reinterpret_cast<std::uintptr_t>(code);
    if (watching != 1 || address == DYING.load(std::memory_order_relaxed)) {
        return;
    }
    TABLE[slot(address)].store(address, std::memory_order_relaxed);
}

}  // namespace known_code

PyObject* code_word(PyObject* code, int word) noexcept { return reinterpret_cast<PyObject**>(code)[word]; }

enum class CodeKind { Other, Constructor, New };

CodeKind code_kind(PyObject* name) noexcept {
    if (name == INIT || name == POST_INIT || name == SETSTATE) {
        return CodeKind::Constructor;
    }
    if (name == NEW) {
        return CodeKind::New;
    }
    // Code made at run time may carry a name that was never interned.
    if (name != nullptr && PyUnicode_Check(name) && !PyUnicode_CHECK_INTERNED(name)) {
        for (PyObject* known : {INIT, POST_INIT, SETSTATE}) {
            if (PyUnicode_Compare(name, known) == 0) {
                return CodeKind::Constructor;
            }
        }
        if (PyUnicode_Compare(name, NEW) == 0) {
            return CodeKind::New;
        }
        PyErr_Clear();
    }
    return CodeKind::Other;
}

bool interpreter_supported() noexcept {
    unsigned long major = (Py_Version >> 24) & 0xff;
    unsigned long minor = (Py_Version >> 16) & 0xff;
    return major == 3 && minor <= 15;
}

enum class Found { Yes, No, Error };

// The position of co_name in `code`, found by its neighbours; -1 when not
// found. `code` is the code object of a function of the host module.
int co_name_position(PyObject* function) {
    PyRef code = PyRef::steal(PyObject_GetAttrString(function, "__code__"));
    if (!code) {
        return -2;
    }
    if (!PyCode_Check(code.get())) {
        return -1;
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(code.get(), "co_name"));
    PyRef filename = name ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_filename")) : PyRef();
    PyRef qualname = filename ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_qualname")) : PyRef();
    PyRef varnames = qualname ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_varnames")) : PyRef();
    if (!varnames) {
        return -2;
    }
    if (!PyTuple_Check(varnames.get()) || PyTuple_GET_SIZE(varnames.get()) == 0) {
        return -1;
    }
    PyObject* first_varname = PyTuple_GET_ITEM(varnames.get(), 0);
    const auto words = static_cast<int>(static_cast<std::size_t>(PyCode_Type.tp_basicsize) / sizeof(PyObject*));
    for (int i = 6; i + 2 < words; ++i) {
        if (code_word(code.get(), i) != filename.get() || code_word(code.get(), i + 1) != name.get() ||
            code_word(code.get(), i + 2) != qualname.get()) {
            continue;
        }
        PyObject* names = code_word(code.get(), i - 2);
        PyObject* kinds = code_word(code.get(), i - 1);
        if (names != nullptr && kinds != nullptr && PyTuple_Check(names) && PyTuple_GET_SIZE(names) > 0 &&
            PyTuple_GET_ITEM(names, 0) == first_varname && PyBytes_Check(kinds) &&
            PyBytes_GET_SIZE(kinds) == PyTuple_GET_SIZE(names)) {
            return i + 1;
        }
    }
    return -1;
}

// Finds CO_NAME_WORD and the return opcodes from the host module.
Found find_co_name_now() {
    PyRef module = PyRef::steal(PyImport_ImportModule("vemo._construction"));
    PyRef opcodes = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "_RETURN_OPCODES")) : PyRef();
    PyRef iterator = opcodes ? PyRef::steal(PyObject_GetIter(opcodes.get())) : PyRef();
    if (!iterator) {
        return Found::Error;
    }
    std::array<std::uint8_t, 2> found{};
    std::size_t count = 0;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (count == found.size() || !PyLong_Check(item.get())) {
            return Found::No;
        }
        long value = PyLong_AsLong(item.get());
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return Found::No;
        }
        if (value < 0 || value > 255) {
            return Found::No;
        }
        found[count++] = static_cast<std::uint8_t>(value);
    }
    if (PyErr_Occurred()) {
        return Found::Error;
    }
    if (count == 0) {
        return Found::No;
    }
    int position = 0;
    for (const char* reference : {"objects_under_construction", "under_construction_repr"}) {
        PyRef function = PyRef::steal(PyObject_GetAttrString(module.get(), reference));
        if (!function) {
            return Found::Error;
        }
        int at = co_name_position(function.get());
        if (at == -2) {
            return Found::Error;
        }
        if (at < 0 || (position != 0 && at != position)) {
            return Found::No;
        }
        position = at;
    }
    RETURN_OPCODES = found;
    RETURN_OPCODE_COUNT = count;
    CO_NAME_WORD.store(position, std::memory_order_release);
    return Found::Yes;
}

// Whether the layout facts are known, finding them on first use. False
// with no exception when they cannot be found; false with an exception set
// when finding them was interrupted by a non-Exception error (they are
// looked for again next time).
bool layout_known() {
    int word = CO_NAME_WORD.load(std::memory_order_acquire);
    if (word != 0) {
        return word > 0;
    }
    if (!make_names()) {
        return false;
    }
    Found found = find_co_name_now();
    if (found == Found::Yes) {
        return true;
    }
    if (found == Found::Error) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return false;
        }
        PyErr_Clear();
    }
    CO_NAME_WORD.store(-1, std::memory_order_release);
    return false;
}

bool walk_possible() noexcept {
#if defined(VEMO_FRAME_WALKABLE)
    return interpreter_supported() && frame_layout::layout_usable();
#else
    return false;
#endif
}

#if defined(VEMO_FRAME_WALKABLE)

// Whether the constructor frame executes one of the return instructions
// (the object is complete). `frame_object` is the frame's frame object or
// null; a failure to read the code's bytes gives up the walk.
enum class Returning { Yes, No, GiveUp };

Returning returning(const frame_layout::WalkFrame* frame, PyObject* code, PyFrameObject* frame_object) {
    long offset;
    if (frame_object != nullptr) {
        offset = PyFrame_GetLasti(frame_object);
    } else {
        const auto* start = reinterpret_cast<const char*>(code) + offsetof(PyCodeObject, co_code_adaptive);
        const auto* at = static_cast<const char*>(frame_layout::frame_instruction(frame));
        offset = at == nullptr ? -1 : static_cast<long>(at - start);
    }
    if (offset < 0) {
        return Returning::No;
    }
    PyRef bytes = PyRef::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(code)));
    if (!bytes || !PyBytes_Check(bytes.get())) {
        PyErr_Clear();
        return Returning::GiveUp;
    }
    if (offset >= PyBytes_GET_SIZE(bytes.get())) {
        return Returning::No;
    }
    auto opcode = static_cast<std::uint8_t>(PyBytes_AS_STRING(bytes.get())[offset]);
    for (std::size_t i = 0; i < RETURN_OPCODE_COUNT; ++i) {
        if (RETURN_OPCODES[i] == opcode) {
            return Returning::Yes;
        }
    }
    return Returning::No;
}

// The walk itself: [n, ids...] into `answer` (its storage reused) for the
// calling thread, or false when it gives up. Needs walk_possible() and
// layout_known().
bool walk_stack_into(Answer& answer) noexcept {
    const int name_word = CO_NAME_WORD.load(std::memory_order_acquire);
    answer.assign(1, 0);
    PyFrameObject* current = PyEval_GetFrame();
    if (current == nullptr) {
        return true;
    }
    frame_layout::WalkFrame* first = frame_layout::walk_frame(frame_layout::frame_object(current));
    if (first == nullptr || first->frame_obj != current) {
        return false;
    }
    PyObject* first_code = frame_layout::frame_executable(first);
    if (first_code == nullptr || !PyCode_Check(first_code)) {
        return false;
    }
    std::size_t visited = 0;
    for (const frame_layout::WalkFrame* frame = first; frame != nullptr; frame = frame->previous) {
        if (++visited > MAX_FRAMES) {
            return false;
        }
        PyObject* code = frame_layout::frame_executable(frame);
        if (code == nullptr || code == Py_None || known_code::contains(code)) {
            continue;
        }
        if (!PyCode_Check(code)) {
            return false;
        }
        switch (code_kind(code_word(code, name_word))) {
            case CodeKind::New:
                // Classes being created: the host answers.
                return false;
            case CodeKind::Other:
                known_code::remember(code);
                continue;
            case CodeKind::Constructor:
                break;
        }
        // The first local is looked at before the instruction: the
        // interpreter's own shim frame that runs after a Python __init__
        // is named "__init__" too, has no locals, and its code object
        // cannot give its bytes.
        PyObject* names = code_word(code, name_word - 3);
        PyObject* kinds = code_word(code, name_word - 2);
        if (names == nullptr || kinds == nullptr || !PyTuple_Check(names) || !PyBytes_Check(kinds)) {
            return false;
        }
        if (PyTuple_GET_SIZE(names) == 0 || PyBytes_GET_SIZE(kinds) == 0) {
            continue;
        }
        auto kind = static_cast<unsigned char>(PyBytes_AS_STRING(kinds)[0]);
        PyObject* value = frame_layout::frame_local0(frame);
        if ((kind & KIND_LOCAL) == 0 || value == nullptr) {
            continue;
        }
        PyFrameObject* frame_object = frame == first ? current : frame->frame_obj;
        Returning done = returning(frame, code, frame_object);
        if (done == Returning::GiveUp) {
            return false;
        }
        if (done == Returning::Yes) {
            continue;
        }
        PyRef content;
        if ((kind & KIND_CELL) != 0 && PyCell_Check(value)) {
            content = PyRef::steal(PyCell_Get(value));
            if (!content) {
                PyErr_Clear();
                continue;
            }
            value = content.get();
        }
        // `def __init__(*args)`: the object is the first argument. Only the
        // exact tuple *args makes counts; a tuple subclass being
        // constructed is itself the object.
        if (PyTuple_CheckExact(value)) {
            if (PyTuple_GET_SIZE(value) == 0) {
                continue;
            }
            value = PyTuple_GET_ITEM(value, 0);
        }
        answer.push_back(reinterpret_cast<std::uintptr_t>(value));
    }
    answer[0] = answer.size() - 1;
    return true;
}

std::optional<Answer> walk_stack() noexcept {
    Answer answer;
    if (!walk_stack_into(answer)) {
        return std::nullopt;
    }
    return answer;
}

#else

bool walk_stack_into(Answer&) noexcept { return false; }
std::optional<Answer> walk_stack() noexcept { return std::nullopt; }

#endif

// The walk for the module function: whatever the state, when the version
// and layout allow it. False with an exception set on a non-Exception
// error while finding the layout.
bool walk_now(std::optional<Answer>& out) {
    out.reset();
    if (!walk_possible()) {
        return true;
    }
    if (!layout_known()) {
        return !PyErr_Occurred();
    }
    out = walk_stack();
    return true;
}

enum class Probe { Valid, Invalid, Inconclusive, Error };

Probe run_probe() {
    if (!walk_possible()) {
        return Probe::Invalid;
    }
    if (!layout_known()) {
        return PyErr_Occurred() ? Probe::Error : Probe::Invalid;
    }
    PyRef extension = PyRef::steal(PyImport_ImportModule("vemo._vemo"));
    PyRef walk =
        extension ? PyRef::steal(PyObject_GetAttrString(extension.get(), "_native_objects_under_construction")) : PyRef();
    PyRef host = walk ? PyRef::steal(PyImport_ImportModule("vemo._construction")) : PyRef();
    PyRef probe = host ? PyRef::steal(PyObject_GetAttrString(host.get(), "probe_native_walk")) : PyRef();
    PyRef verdict = probe ? PyRef::steal(PyObject_CallOneArg(probe.get(), walk.get())) : PyRef();
    if (!verdict) {
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            return Probe::Invalid;
        }
        return Probe::Error;
    }
    if (verdict.get() == Py_True) {
        return Probe::Valid;
    }
    if (verdict.get() == Py_None) {
        return Probe::Inconclusive;
    }
    return Probe::Invalid;
}

// Probes the walk when it is undecided and no other thread probes it.
// False with an exception set when the probe was interrupted (the state is
// undecided again).
bool probe_if_undecided() {
    std::uint8_t expected = UNDECIDED;
    if (!STATE.compare_exchange_strong(expected, PROBING, std::memory_order_acq_rel)) {
        return true;
    }
    Probe result = run_probe();
    std::uint8_t next = UNDECIDED;
    switch (result) {
        case Probe::Valid:
            next = VALID;
            break;
        case Probe::Invalid:
            next = INVALID;
            break;
        case Probe::Inconclusive:
            next = INCONCLUSIVE_PROBES.fetch_add(1, std::memory_order_relaxed) > MAX_INCONCLUSIVE_BEFORE ? INVALID
                                                                                                        : UNDECIDED;
            break;
        case Probe::Error:
            next = UNDECIDED;
            break;
    }
    STATE.store(next, std::memory_order_release);
    return result != Probe::Error;
}

PyRef answer_list(const Answer& answer) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(answer.size())));
    if (!list) {
        return list;
    }
    for (std::size_t i = 0; i < answer.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(answer[i]);
        if (item == nullptr) {
            return PyRef();
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

bool host_answer(const SerializerState& state, Answer& out) {
    static PyObject* name = PyUnicode_InternFromString("_objects_under_construction");
    if (name == nullptr) {
        return false;
    }
    PyRef function;
    if (!host_global(state, name, function)) {
        return false;
    }
    PyRef result = PyRef::steal(PyObject_CallNoArgs(function.get()));
    PyRef items =
        result ? PyRef::steal(PySequence_Fast(result.get(), "_objects_under_construction() must return a sequence"))
               : PyRef();
    if (!items) {
        return false;
    }
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    out.clear();
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        unsigned long long value = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(items.get(), i));
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            return false;
        }
        out.push_back(value);
    }
    return true;
}

// Whether `type` has `class_id` in its method resolution order (compared by
// address, so that an id that is no longer a class is never dereferenced).
bool subclass_of(PyTypeObject* type, std::uint64_t class_id) noexcept {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return reinterpret_cast<std::uintptr_t>(type) == class_id;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (reinterpret_cast<std::uintptr_t>(PyTuple_GET_ITEM(mro, i)) == class_id) {
            return true;
        }
    }
    return false;
}

}  // namespace

void read_switches() noexcept {
    if (SWITCHES_READ.exchange(true)) {
        return;
    }
    const char* check = std::getenv("VEMO_CONSTRUCTION_CHECK");
    const char* native = std::getenv("VEMO_CONSTRUCTION_NATIVE");
    CHECK_OFF.store(check != nullptr && std::strcmp(check, "0") == 0);
    NATIVE_OFF.store(native != nullptr && std::strcmp(native, "0") == 0);
}

bool check_off() noexcept { return CHECK_OFF.load(std::memory_order_relaxed); }
bool native_off() noexcept { return NATIVE_OFF.load(std::memory_order_relaxed); }

bool answer_for_record(const SerializerState& state, Answer& out, bool (*before_host)(void*), void* context) {
    out.clear();
    if (check_off()) {
        return true;
    }
    bool host_ready = false;
    if (!native_off()) {
        std::uint8_t current = STATE.load(std::memory_order_acquire);
        if (current == UNDECIDED) {
            if (!before_host(context)) {
                return false;
            }
            host_ready = true;
            if (!probe_if_undecided()) {
                return false;
            }
            current = STATE.load(std::memory_order_acquire);
        }
        if (current == VALID) {
            if (walk_stack_into(out)) {
                return true;
            }
            out.clear();
        }
    }
    if (!host_ready && !before_host(context)) {
        return false;
    }
    return host_answer(state, out);
}

namespace {
// The storage of the thread's last record answer, for the next one.
thread_local Answer SPARE_ANSWER;
}  // namespace

Answer take_spare_answer() noexcept {
    Answer answer;
    answer.swap(SPARE_ANSWER);
    return answer;
}

void give_back_answer(Answer& answer) noexcept {
    if (answer.capacity() > SPARE_ANSWER.capacity()) {
        answer.clear();
        SPARE_ANSWER.swap(answer);
    }
}

bool is_member(const Answer& answer, PyObject* object) noexcept {
    if (answer.size() < 2) {
        return false;
    }
    const auto id = reinterpret_cast<std::uintptr_t>(object);
    std::size_t n = answer[0];
    std::size_t at = 1;
    for (; at < answer.size() && at <= n; ++at) {
        if (answer[at] == id) {
            return true;
        }
    }
    PyTypeObject* type = Py_TYPE(object);
    // Groups: class id, flag, count m, m ids.
    while (at + 2 < answer.size()) {
        std::uint64_t class_id = answer[at];
        std::uint64_t flag = answer[at + 1];
        std::uint64_t m = answer[at + 2];
        std::size_t ids = at + 3;
        std::size_t end = m > answer.size() - ids ? answer.size() : ids + static_cast<std::size_t>(m);
        at = end;
        if (!subclass_of(type, class_id)) {
            continue;
        }
        bool excluded = false;
        for (std::size_t i = ids; i < end; ++i) {
            if (answer[i] == id) {
                excluded = true;
                break;
            }
        }
        if (!excluded && (flag == 0 || type->tp_init != PyBaseObject_Type.tp_init)) {
            return true;
        }
    }
    return false;
}

std::optional<Answer> native_walk() noexcept {
    if (STATE.load(std::memory_order_acquire) != VALID) {
        return std::nullopt;
    }
    return walk_stack();
}

std::optional<Answer> validated_objects_under_construction() noexcept { return native_walk(); }

PyObject* py_native_construction_walk_state(PyObject*, PyObject*) {
    switch (STATE.load(std::memory_order_acquire)) {
        case VALID:
            return PyUnicode_FromString("valid");
        case INVALID:
            return PyUnicode_FromString("invalid");
        default:
            return PyUnicode_FromString("unknown");
    }
}

PyObject* py_native_objects_under_construction(PyObject*, PyObject*) {
    std::optional<Answer> answer;
    if (!walk_now(answer)) {
        return nullptr;
    }
    if (!answer) {
        Py_RETURN_NONE;
    }
    return answer_list(*answer).release();
}

PyObject* py_validated_objects_under_construction(PyObject*, PyObject*) {
    std::optional<Answer> answer = validated_objects_under_construction();
    if (!answer) {
        Py_RETURN_NONE;
    }
    return answer_list(*answer).release();
}

}  // namespace vemo::values::construction
