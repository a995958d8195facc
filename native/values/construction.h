// Which objects are still inside their constructor, for the calling
// thread's stack: the native walk over the interpreter's frames, its
// switches, its validation against the host package, and the answer format
// the encoder and the host share.
//
// The answer is a list of unsigned integers: a count n and n object ids
// (under construction), then groups of (class id, flag, count m, m ids): an
// object not among a group's m ids is under construction when its type is a
// subclass of the class and the flag is 0 or the type's tp_init is not
// object's. Fewer than 2 entries: nothing is under construction. The
// native walk produces only the first part.
//
// The walk reads co_name at a word position found once by comparing code
// objects of the host module `vemo._construction` with what Python says
// about them, and it is used for recording only after it has agreed with
// the host's own answer once in the process (`probe_native_walk`).
//
// Offers:
//   read_switches()                 VEMO_CONSTRUCTION_CHECK / _NATIVE, once
//   check_off(), native_off()       the switches
//   Answer, answer_for_record()     the per-record answer (host or native)
//   is_member(answer, object)       membership in an answer
//   native_walk()                   the walk's answer when validated
//   validated_objects_under_construction()
//   py_native_construction_walk_state, py_native_objects_under_construction,
//   py_validated_objects_under_construction: the module functions
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "support/python.h"
#include "values/serializer_state.h"

namespace vemo::values::construction {

using Answer = std::vector<std::uint64_t>;

// Reads the environment switches; called once by the module's execution
// step (later calls change nothing).
void read_switches() noexcept;
bool check_off() noexcept;
bool native_off() noexcept;

// The answer for the calling thread's stack, as the encoder needs it for
// one record: empty with CHECK off; the validated native walk (probing it
// first while undecided) unless NATIVE is off; otherwise the host's
// `_objects_under_construction()`. `before_host(context)` is called once
// before any host code runs (false: stop with its exception). False with a
// Python exception set when the host call (or a probe's non-Exception
// error) fails.
bool answer_for_record(const SerializerState& state, Answer& out, bool (*before_host)(void*), void* context);

// A record's answer whose storage goes back to the thread's spare when the
// record is done, so that records do not allocate one each.
Answer take_spare_answer() noexcept;
void give_back_answer(Answer& answer) noexcept;

struct RecordAnswer {
    Answer answer;
    bool ready = false;

    RecordAnswer() = default;
    RecordAnswer(RecordAnswer&&) noexcept = default;
    RecordAnswer& operator=(RecordAnswer&&) noexcept = default;
    ~RecordAnswer() {
        if (answer.capacity() != 0) {
            give_back_answer(answer);
        }
    }
};

// Whether `object` is under construction according to `answer`. Runs no
// Python code.
bool is_member(const Answer& answer, PyObject* object) noexcept;

// The walk's answer for the calling thread ([n, ids...]), or nullopt when
// it leaves the answer to the host (also while the walk is not validated).
std::optional<Answer> native_walk() noexcept;

// The same, nullopt until the walk is validated; an empty answer is [0].
std::optional<Answer> validated_objects_under_construction() noexcept;

// _native_construction_walk_state()
PyObject* py_native_construction_walk_state(PyObject* module, PyObject* unused);
// _native_objects_under_construction()
PyObject* py_native_objects_under_construction(PyObject* module, PyObject* unused);
// _validated_objects_under_construction()
PyObject* py_validated_objects_under_construction(PyObject* module, PyObject* unused);

}  // namespace vemo::values::construction
