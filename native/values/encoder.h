// The native MessagePack encoder for Python values.
//
// Frame records use their thread's kept encoder, started afresh for each
// record (RecordEncoder); other callers make one per use (a
// `_native_dump_msgpack` call, an assignment or plugin record). It appends
// each value straight to the caller's ByteBuffer, so a record and its values
// are encoded in place. It produces the same bytes as
// the host serializer `vemo.serialize.dump_msgpack` without running Python
// code for the common types: None, bool, int, float, str, bytes, list and
// dict are recognised by their exact type and written directly; everything
// else takes one out-of-line path (tuples and sets as extension payloads,
// typed leaves, reprs). Each value may have a byte budget; a value that
// exceeds it is replaced by a truncation marker.
//
// The member functions are spread over the files of this directory by
// concept: encoder.cpp (values, containers, budget, shared references,
// extension payloads), leaf_payload.cpp (unsupported leaves and typed
// payloads), reprs.cpp (reprs and the repr memo), careful.cpp (the careful
// retry and the default-hook fallback).
#pragma once

#include <cstdint>
#include <optional>

#include "base/byte_buffer.h"
#include "base/inline_stack.h"
#include "support/interrupts.h"
#include "support/pyref.h"
#include "values/construction.h"
#include "values/encode_error.h"
#include "values/payload.h"
#include "values/repr_memo.h"
#include "values/repr_reuse.h"
#include "values/serializer_state.h"
#include "values/shared_containers.h"
#include "values/value_interning.h"
#include "base/initial_exec.h"

namespace vemo::values {

// Extension type codes of encoded values.
namespace ext {
inline constexpr std::uint8_t REPR = 0;
inline constexpr std::uint8_t DATETIME = 1;
inline constexpr std::uint8_t DATE = 2;
inline constexpr std::uint8_t TIME = 3;
inline constexpr std::uint8_t INT = 4;
inline constexpr std::uint8_t DECIMAL = 5;
inline constexpr std::uint8_t TUPLE = 6;
inline constexpr std::uint8_t SET = 7;
inline constexpr std::uint8_t FROZENSET = 8;
inline constexpr std::uint8_t PUBLISHED_VALUE = 9;
inline constexpr std::uint8_t SURROGATE_STR = 10;
inline constexpr std::uint8_t SHARED_CONTAINER = 11;
inline constexpr std::uint8_t TRUNCATED = 12;
inline constexpr std::uint8_t FAILED = 127;
}  // namespace ext

// The calling thread's count of encodes that are running host code (have
// set the profiler flag and not yet reset it).
extern constinit VEMO_INITIAL_EXEC thread_local std::uint64_t NATIVE_ENCODES;

// Appends the code 12 extension that stands in for a value of `type` that
// exceeded `budget` bytes (no budget: the all-ones value). Never fails.
void write_truncation_marker(PyTypeObject* type, std::optional<std::uint64_t> budget, ByteBuffer& out);
// The marker (the truncation extension) for a value nested deeper than the
// encoder's depth limit: "<type> nested deeper than <limit> levels; ...".
void write_depth_marker(PyTypeObject* type, std::uint32_t depth_limit, ByteBuffer& out);

// A fresh encoder without budget, `encode_value` into a fresh buffer: the
// bytes, or null with the encoder's error raised.
PyRef dump_msgpack(const SerializerState& state, PyObject* value, bool lightweight);

class NativeMsgpackEncoder {
public:
    // Reprs are full, or (lightweight) short texts that run no __repr__.
    NativeMsgpackEncoder(const SerializerState& state, bool lightweight) noexcept;
    // An encoder whose large texts and byte strings go through value
    // interning for the context's capture.
    NativeMsgpackEncoder(const SerializerState& state, bool lightweight,
                         const ValueInterningContext& interning) noexcept;
    NativeMsgpackEncoder(const NativeMsgpackEncoder&) = delete;
    NativeMsgpackEncoder& operator=(const NativeMsgpackEncoder&) = delete;
    ~NativeMsgpackEncoder();  // needs the interpreter lock

    void set_budget(std::optional<std::uint64_t> budget) noexcept { budget_ = budget; }

    // `hook(context)` is called once before host code first runs during
    // this encoder's record (or its first encode takes a slow path): the
    // caller takes the references it had only borrowed while no Python code
    // could run, e.g. of a running frame's locals.
    void set_before_host(void (*hook)(void*) noexcept, void* context) noexcept {
        before_host_ = hook;
        before_host_context_ = context;
    }

    // Reprs of unchanged objects may be served from the tracer's caches.
    void set_repr_reuse(ReprReuseCaches* caches) noexcept { repr_reuse_ = caches; }

    // Values are written `levels` containers deep inside a larger document
    // (a frame record): the nesting limit is lowered so that the document
    // stays readable by msgpack's unpacker as a whole.
    void reserve_enclosing_levels(std::uint32_t levels) noexcept {
        // A reader's unpacker holds at most this many nested containers in
        // one document (msgpack's stack); the value's own levels count from
        // one.
        constexpr std::uint32_t READER_NESTING = 1024;
        const std::uint32_t room = levels < READER_NESTING ? READER_NESTING - levels - 1 : 0;
        depth_limit_ = state_.depth_limit < room ? state_.depth_limit : room;
    }
    std::optional<std::uint64_t> budget() const noexcept { return budget_; }

    // Appends the encoding of one value to `out`. On error `out` is cut back
    // to its length at entry and the result carries the error; no Python
    // exception is left set. Needs the interpreter lock; runs Python code
    // only for values without a structural encoding.
    EncodeResult encode_value(PyObject* value, ByteBuffer& out);

    // encode_value with the budget lifted for this one value.
    EncodeResult encode_unbudgeted(PyObject* value, ByteBuffer& out);

    // What encode_value gives for a new exact dict holding the `count`
    // pairs (`keys[i]`, `values[i]`) in this order, with distinct keys,
    // without making the dict (but for a careful second attempt). The
    // caller holds the keys and values for the call.
    EncodeResult encode_pairs(PyObject* const* keys, PyObject* const* values, std::size_t count, ByteBuffer& out);
    // The same, each key given also as the bytes it encodes to when it is
    // an exact ASCII str of fewer than 32 characters (its fixstr header and
    // text), `encoded_keys[i]`; null: none given.
    EncodeResult encode_pairs(PyObject* const* keys, const char* const* encoded_keys, PyObject* const* values,
                              std::size_t count, ByteBuffer& out);

    // The truncation marker for a value of `type` under this encoder's budget.
    void write_truncation_marker(PyTypeObject* type, ByteBuffer& out) const {
        values::write_truncation_marker(type, budget_, out);
    }

    // Whether some value so far had no structural encoding (it went to the
    // typed-leaf or repr path).
    bool unsupported_leaf_seen() const noexcept { return unsupported_leaf_seen_; }

    // Whether the last encode_pairs wrote every pair as an inert key and
    // value (None, bool, int, float, str, bytes) in its first attempt.
    bool all_pairs_inert() const noexcept { return pairs_inert_; }

    const SerializerState& state() const noexcept { return state_; }

    // A kept encoder made ready for a new record, as a new encoder for the
    // same state starts (the caller then sets the budget, the repr caches
    // and the enclosing levels, as it would for a new one).
    void restart(bool lightweight, const std::optional<ValueInterningContext>& interning) noexcept {
        interning_ = interning;
        lightweight_ = lightweight;
        budget_.reset();
        repr_reuse_ = nullptr;
        before_host_ = nullptr;
        depth_limit_ = state_.depth_limit;
    }
    // A record's end: the objects whose reprs it wrote, its memo and its
    // construction answer are let go of, so that the encoder holds no
    // Python object until its next record. Needs the interpreter lock.
    void end_record() noexcept;

private:
    enum class Inert { Written, Stop, Failed };
    struct Pairs {
        PyObject* const* keys;
        PyObject* const* values;
        std::size_t count;
        const char* const* encoded_keys = nullptr;  // see encode_pairs
    };
    bool write_encoded_key(const char* key);
    enum class Entered { Entered, MarkerWritten, Failed };
    class InstanceTest;
    // A repr text: a str, or (no str) a range of the memo buffer.
    struct ReprText {
        PyRef str;
        std::size_t offset = 0;
        std::size_t size = 0;
        // Memo bytes from here on are scratch (the memo was full).
        std::optional<std::size_t> scratch_from;
    };

    // encoder.cpp: values and containers
    EncodeResult encode_top(PyObject* value, const Pairs* pairs, ByteBuffer& out);
    EncodeResult finish_top(PyObject* value, const Pairs* pairs, std::size_t start, bool ok);
    void abandon_top(std::size_t start);
    bool pack(PyObject* obj, std::int32_t depth);
    bool pack_int_overflow(PyObject* obj, int sign, std::int32_t depth);
    bool pack_str(PyObject* obj);
    bool pack_bytes(PyObject* obj);
    bool pack_bytearray(PyObject* obj);
    bool interns(std::uint64_t n) const noexcept {
        return n >= INTERN_MIN_BYTES && n <= INTERN_MAX_BYTES && interning_ && interning_->active();
    }
    bool pack_interned(PyObject* obj, ValueKind kind, const char* data, std::uint64_t n);
    bool pack_inline(PyObject* obj, std::int32_t depth);
    bool pack_too_deep(PyObject* obj);
    bool pack_other(PyObject* obj, std::int32_t depth);
    bool pack_with_msgpack(PyObject* obj);
    Inert write_inert(PyObject* item);
    Inert write_inert_str(PyObject* item);
    Inert write_inert_bytes(PyObject* item);
    Inert write_inert_long(PyObject* item);
    bool pack_list(PyObject* list, std::int32_t depth);
    bool pack_dict(PyObject* dict, std::int32_t depth);
    bool pack_list_body(PyObject* list, std::int32_t depth);
    bool pack_dict_body(PyObject* dict, std::int32_t depth);
    bool write_list_items(PyObject* list, std::int32_t depth);
    bool write_dict_items(PyObject* dict, std::int32_t depth);
    bool pack_pairs(const Pairs& pairs, std::int32_t depth);
    bool write_pair_items(const Pairs& pairs, std::int32_t depth);
    static PyRef pairs_dict(const Pairs& pairs);
    bool write_tuple_items(PyObject* tuple, std::int32_t depth);
    bool pack_pending(std::size_t base, std::int32_t depth);
    bool write_shared_reference_or_count(PyObject* container);
    bool shared_reference_written(PyObject* container);
    void record_completed_container(PyObject* container, bool eligible);
    bool pack_extension(PyObject* obj, std::uint8_t code);
    bool write_ext(std::uint8_t code, const std::uint8_t* data, std::size_t size);
    bool write_payload(std::uint8_t code, Payload& payload);

    // encoder.cpp: budget, errors and the profiler flag
    // Whether `announced` more bytes at the current position would pass the
    // limit, the credit reserved for extension headers aside: (position +
    // announced) - credit > limit, as one comparison with limit + credit
    // (both sums saturating).
    bool over_budget(std::uint64_t announced) const noexcept {
        return saturating_add(out_->size(), announced) > cap_;
    }
    void set_credit(std::uint64_t credit) noexcept {
        credit_ = credit;
        cap_ = saturating_add(limit_, credit);
    }
    static constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
        const std::uint64_t sum = a + b;
        return sum < a ? UINT64_MAX : sum;
    }
    std::uint64_t remaining_budget() const noexcept;
    bool fail_python();
    bool fail(PyObject* type, const char* message);
    bool fail_over_budget();
    bool set_profiler_flag();
    void call_before_host() noexcept {
        if (before_host_ != nullptr) [[unlikely]] {
            void (*hook)(void*) noexcept = before_host_;
            before_host_ = nullptr;
            hook(before_host_context_);
        }
    }
    bool reset_profiler_flag();
    // The interpreter's recursion guard around a container or extension
    // payload, counted through the thread state taken once per record.
    PyThreadState* thread_state() noexcept {
        if (tstate_ == nullptr) [[unlikely]] {
            tstate_ = compat::this_thread_state();
        }
        return tstate_;
    }
    bool enter_guard() {
        return compat::enter_recursive_call(thread_state(), " while serializing a Vemo value") == 0;
    }
    void leave_guard() noexcept { compat::leave_recursive_call(tstate_); }
    // Before the program's own code runs for a value: a pending SIGINT is
    // held back until the value's encoding ends (support/interrupts.h).
    void defer_interrupt() noexcept { interrupt_taken_ |= take_pending_interrupt(); }
    void release_interrupt() noexcept;

    // leaf_payload.cpp
    bool write_unsupported_leaf(PyObject* obj, std::int32_t depth);
    bool pack_dict_copy_tracked(PyObject* instance, std::int32_t depth);
    bool default_leaf_payload(PyObject* obj, InstanceTest& test, Payload& payload, std::uint8_t& code);
    bool int_payload(PyObject* obj, Payload& payload);
    bool queryset_payload(PyObject* obj, InstanceTest& test, Payload& payload, bool& matched);
    bool write_leaf(PyObject* obj, std::size_t start, bool computed, std::uint8_t code, Payload& payload);
    enum class Shortcut { NotTaken, Written, Failed };
    Shortcut write_default_repr(PyObject* obj);

    // construction_default.cpp: objects still inside their constructor get
    // a placeholder text instead of their repr. `found` tells whether
    // `payload` holds the placeholder.
    bool construction_default(PyObject* value, bool plain, Payload& payload, bool& found);
    bool placeholder_if_under_construction(PyObject* value, PyObject* target, bool is_bound_method, PyRef& text);
    bool placeholder_text(PyObject* target, PyRef& text);

    // reprs.cpp
    bool unmatched_leaf_payload(PyObject* obj, Payload& payload);
    bool lightweight_repr(PyObject* obj, Payload& payload);
    bool repr_text(PyObject* obj, bool nested, ReprText& text);
    bool bound_method_repr(PyObject* method, ReprText& text);
    bool repr_payload(ReprText& text, Payload& payload);
    void remember_default_reprs();

    // careful.cpp
    bool retry_carefully();
    Entered enter_container(PyObject* obj, const char* marker);
    bool write_cycle_marker(const char* marker);
    bool pack_list_carefully(PyObject* list, std::int32_t depth);
    bool pack_dict_carefully(PyObject* dict, std::int32_t depth);
    bool pack_container_carefully(PyObject* container, std::int32_t depth, bool is_list);
    void complete_careful_container(PyObject* obj, std::size_t count, bool no_markers);
    bool pack_unencodable_str(PyObject* str);
    bool pack_released_memoryview(PyObject* view);
    bool handle_default_error(PyObject* value);

    const SerializerState& state_;
    std::optional<std::uint64_t> budget_;
    std::optional<ValueInterningContext> interning_;
    std::uint32_t depth_limit_;
    // Made on the first repr: records whose values need none neither build
    // nor tear it down.
    std::optional<ReprMemo> memo_;
    ReprMemo& memo() {
        if (!default_reprs_.objects.empty()) [[unlikely]] {
            remember_default_reprs();
        }
        if (!memo_) [[unlikely]] {
            memo_.emplace();
        }
        return *memo_;
    }
    // Objects whose default repr was written straight from the class text
    // kept per thread (write_default_repr), strong references, not yet in
    // the memo: they enter it, in order, as soon as anything reads the memo
    // or before host code first runs, with the texts they had when written
    // (no Python code has run since). Until then the memo is not made.
    struct OwnedObjects {
        InlineStack<PyObject*, 8> objects;
        ~OwnedObjects();
    };
    OwnedObjects default_reprs_;
    // Host code has run (or was about to) during this encoder's life: from
    // then on class texts may change between two reprs of one object, and
    // every repr goes through the memo.
    bool host_seen_ = false;
    ReprReuseCaches* repr_reuse_ = nullptr;
    void (*before_host_)(void*) noexcept = nullptr;
    void* before_host_context_ = nullptr;
    std::optional<EncodeError> error_;
    InlineStack<PyObject*, 8> in_progress_;
    InlineStack<PyObject*, 16> pending_;
    // Which objects are under construction, for this record: computed the
    // first time a value needs it.
    construction::RecordAnswer construction_;
    std::optional<SharedContainers> shared_;
    std::uint64_t cycle_markers_ = 0;
    std::uint64_t limit_ = UINT64_MAX;
    std::uint64_t credit_ = 0;
    std::uint64_t cap_ = UINT64_MAX;  // limit_ + credit_, saturating
    std::uint32_t ext_depth_ = 0;
    std::uint32_t container_depth_ = 0;
    std::uint32_t containers_started_ = 0;
    std::uint32_t copy_depth_ = 0;
    bool lightweight_;
    bool profiler_flag_set_ = false;
    bool interrupt_taken_ = false;
    bool unsupported_leaf_seen_ = false;
    bool pairs_inert_ = false;
    bool careful_ = false;
    ByteBuffer* out_ = nullptr;  // the buffer of the value being encoded
    PyThreadState* tstate_ = nullptr;  // the encoding thread's, once a guard needed it
};

// The encoder for one frame record: the calling thread's kept encoder,
// started afresh, so that records do not each build and tear one down; or,
// while the kept one is encoding another record on this thread (or the
// thread is exiting), an encoder of its own. Either starts as a new
// encoder would and, when the record is done, lets go of every object the
// record made it hold, so that nothing is held between records. Made and
// destroyed with the interpreter lock held.
class RecordEncoder {
public:
    RecordEncoder(const SerializerState& state, bool lightweight,
                  const std::optional<ValueInterningContext>& interning) {
        NativeMsgpackEncoder* kept = KEPT;
        if (kept != nullptr && !KEPT_BUSY && &kept->state() == &state) [[likely]] {
            start_kept(lightweight, interning);
        } else {
            start_slow(state, lightweight, interning);
        }
    }
    RecordEncoder(const RecordEncoder&) = delete;
    RecordEncoder& operator=(const RecordEncoder&) = delete;
    ~RecordEncoder() {
        if (!own_) [[likely]] {
            encoder_->end_record();
            KEPT_BUSY = false;
        }
    }

    NativeMsgpackEncoder& operator*() noexcept { return *encoder_; }
    NativeMsgpackEncoder* operator->() noexcept { return encoder_; }
    // Whether this record uses the thread's kept encoder.
    bool kept() const noexcept { return !own_; }

private:
    struct KeptOwner;
    void start_kept(bool lightweight, const std::optional<ValueInterningContext>& interning) noexcept {
        KEPT_BUSY = true;
        encoder_ = KEPT;
        encoder_->restart(lightweight, interning);
    }
    void start_slow(const SerializerState& state, bool lightweight,
                    const std::optional<ValueInterningContext>& interning);

    // The calling thread's kept encoder (made on its first record and
    // destroyed by the thread's exit, when it holds no Python object), and
    // whether a record is using it.
    static constinit VEMO_INITIAL_EXEC thread_local NativeMsgpackEncoder* KEPT;
    static constinit VEMO_INITIAL_EXEC thread_local bool KEPT_BUSY;

    NativeMsgpackEncoder* encoder_ = nullptr;
    std::optional<NativeMsgpackEncoder> own_;  // while the kept one is busy
};

}  // namespace vemo::values
