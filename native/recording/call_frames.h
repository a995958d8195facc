// Frame identity and user-code call sites, per thread and tracer.
//
// `FrameIds` maps live frames (by address) to the id of their current
// recorded stretch and remembers frames whose exit must be ignored.
// `CallFrames` is a shadow stack of the recorded frames that are running;
// the caller it finds for an event is the nearest enclosing recorded frame,
// that is, the nearest frame of user code.
//
// Offers:
//   FrameIds::get_or_set / get_option / take_abandoned / leaving / abandon
//   CallFrames::get_user_code_call_site / snapshot_call_site_frames / abandon
//   CallSite                 the calling frame's id and current line
//
// Both structures belong to one thread and are used with the interpreter
// lock held; re-entering one while it is in use is an internal error.
// Event codes are the frame event codes (0 call ... 5 throw).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/borrow_flag.h"
#include "base/event_kind.h"
#include "base/ulid.h"
#include "recording/frame_lines.h"
#include "support/pyref.h"
#include "support/running_frame.h"

namespace vemo {

using FrameKey = std::uintptr_t;

inline FrameKey frame_key(PyObject* frame) noexcept { return reinterpret_cast<FrameKey>(frame); }


struct FrameKeyHash {
    std::size_t operator()(FrameKey key) const noexcept {
        std::uint64_t k = key;
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }
};

class FrameIds {
public:
    // Entering events: a fresh id, stored for the frame (replacing an older
    // one), and the frame is no longer abandoned. Leaving events: the stored
    // id, or a fresh one that is not stored.
    // Frames are named by their key: the running interpreter frame's
    // address for the monitor, the frame object's for the profiler (the
    // PyObject* overloads).
    // Inline, as are leaving() and the table's lookups: one of them runs on
    // every event.
    FrameId get_or_set(EventKind event, FrameKey key) {
        if (enters_frame(event)) {
            return enter(key, read_clock().millis());
        }
        Borrow borrow(borrow_, "frame ids");
        const FrameId* found = ids_.find(key);
        return found != nullptr ? *found : FrameId::make();
    }
    FrameId get_or_set(EventKind event, PyObject* frame) { return get_or_set(event, frame_key(frame)); }

    // An entering event's get_or_set, its id made at the clock's `millis`
    // (the event's one clock reading).
    FrameId enter(FrameKey key, std::uint64_t millis) { return enter_stored(key, millis); }
    // The same, the id as stored: valid until the next change of the ids
    // (the rest of the event). Inline: every frame entered makes one.
    [[gnu::always_inline]] const FrameId& enter_stored(FrameKey key, std::uint64_t millis) {
        Borrow borrow(borrow_, "frame ids");
        if (!abandoned_.empty()) [[unlikely]] {
            abandoned_.erase(key);
        }
        return ids_.make_for(key, millis);
    }

    // The stored id of the frame.
    std::optional<FrameId> get_option(FrameKey frame);
    std::optional<FrameId> get_option(PyObject* frame) { return get_option(frame_key(frame)); }

    // Removes the frame from the abandoned set; true when it was there.
    bool take_abandoned(FrameKey frame);
    bool take_abandoned(PyObject* frame) { return take_abandoned(frame_key(frame)); }

    // A leaving event's lookup, take_abandoned then get_option in one step:
    // false when the frame was abandoned (its exit is ignored), else true
    // with the stored id, if any, in `id`. A return or an unwind ends the
    // frame, so its id is also forgotten (a later frame at the same address,
    // entered while nothing was recorded, must not inherit it); a yield
    // keeps it, as the frame may still be left under it.
    [[gnu::always_inline]] bool leaving(EventKind event, FrameKey key, std::optional<FrameId>& id) {
        Borrow borrow(borrow_, "frame ids");
        if (!abandoned_.empty() && abandoned_.erase(key) != 0) [[unlikely]] {
            return false;
        }
        if (event == EventKind::YIELD) {
            if (const FrameId* found = ids_.find(key)) {
                id = *found;
            }
        } else {
            ids_.take(key, id);
        }
        return true;
    }
    bool leaving(EventKind event, PyObject* frame, std::optional<FrameId>& id) {
        return leaving(event, frame_key(frame), id);
    }

    // Forgets the frame's id; its next exit is ignored.
    void abandon(FrameKey frame);
    void abandon(PyObject* frame) { abandon(frame_key(frame)); }

    void clear();
    std::size_t size() const noexcept { return ids_.size(); }

private:
    // Frame ids by frame address: open addressing with linear probing, so
    // that the lookups and stores of every event allocate nothing (frame
    // addresses are reused all the time, so stores mostly overwrite).
    // Erasing shifts the entries after the hole back, so no probe ever
    // passes over erased slots; with strictly nested calls the slot after
    // the one erased is nearly always empty, and nothing moves.
    class Table {
    public:
        // The id stored for `key`, or null.
        const FrameId* find(FrameKey key) const noexcept {
            const std::size_t i = index_of(key);
            return i != capacity_ ? &slots_[i].id : nullptr;
        }
        // A fresh id stored for `key` (replacing the one it had).
        [[gnu::always_inline]] const FrameId& make_for(FrameKey key, std::uint64_t millis) {
            Slot& slot = slot_for(key);
            try {
                make_id("frm_", slot.id.bytes_.data(), millis);
            } catch (...) {
                // A failure (an internal error) leaves no slot without an id.
                erase_at(static_cast<std::size_t>(&slot - slots_.get()));
                throw;
            }
            return slot.id;
        }
        bool erase(FrameKey key) noexcept {
            const std::size_t i = index_of(key);
            if (i == capacity_) {
                return false;
            }
            erase_at(i);
            return true;
        }
        // Moves the id stored for `key` to `out` and erases it; false when
        // there is none.
        bool take(FrameKey key, std::optional<FrameId>& out) noexcept {
            const std::size_t i = index_of(key);
            if (i == capacity_) {
                return false;
            }
            out = slots_[i].id;
            erase_at(i);
            return true;
        }
        void clear() noexcept;
        std::size_t size() const noexcept { return size_; }

    private:
        // Frame addresses are never 0.
        static constexpr FrameKey EMPTY = 0;
        struct Slot {
            FrameKey key;
            FrameId id;
        };
        std::size_t position(FrameKey key) const noexcept { return FrameKeyHash{}(key) & (capacity_ - 1); }
        std::size_t next(std::size_t i) const noexcept { return (i + 1) & (capacity_ - 1); }
        // The slot holding `key`, or capacity_.
        std::size_t index_of(FrameKey key) const noexcept {
            if (size_ == 0) {
                return capacity_;
            }
            for (std::size_t i = position(key);; i = next(i)) {
                const FrameKey here = slots_[i].key;
                if (here == key) {
                    return i;
                }
                if (here == EMPTY) {
                    return capacity_;
                }
            }
        }
        // The slot of `key`, added (its id not yet written) when missing.
        Slot& slot_for(FrameKey key) {
            if (size_ >= grow_at_) [[unlikely]] {
                grow();
            }
            for (std::size_t i = position(key);; i = next(i)) {
                Slot& slot = slots_[i];
                if (slot.key == key) {
                    return slot;
                }
                if (slot.key == EMPTY) {
                    slot.key = key;
                    ++size_;
                    return slot;
                }
            }
        }
        void erase_at(std::size_t hole) noexcept {
            if (slots_[next(hole)].key != EMPTY) [[unlikely]] {
                shift_back(hole);
                return;
            }
            slots_[hole].key = EMPTY;
            --size_;
        }
        // Erases the slot at `hole` when the slots after it hold keys.
        void shift_back(std::size_t hole) noexcept;
        void grow();

        std::unique_ptr<Slot[]> slots_;
        std::size_t capacity_ = 0;  // a power of two, or 0
        std::size_t grow_at_ = 0;   // the size that makes it grow: 3/4 of capacity_
        std::size_t size_ = 0;
    };

    Table ids_;
    std::unordered_set<FrameKey, FrameKeyHash> abandoned_;
    BorrowFlag borrow_;
};

struct CallSite {
    FrameId call_frame_id;
    std::optional<std::int32_t> line_number;
};

class CallFrames {
public:
    // A recorded frame that is running: its frame object when it had one
    // (held, so that a stale entry never dangles), else its interpreter
    // frame, which is read only while it is still on the thread's chain of
    // running frames.
    // The line table (may be null) belongs to the tracer's code metadata
    // cache, which keeps it for as long as the tracer, and so the stack,
    // lives.
    struct Entry {
        PyRef frame;
        void* running = nullptr;
        FrameId id;
        CodeLines* lines = nullptr;
        // The line of the caller (the entry below) found when this entry was
        // pushed, kept when it cannot change before this frame leaves: the
        // caller is an interpreter frame, running below this one or not at
        // all, so its line stays what it was.
        std::optional<std::int32_t> caller_line;
        bool caller_line_kept = false;
    };

    // A call site as find_call_site found it: the calling frame's id,
    // borrowed from the stack (valid until the stack next changes, the rest
    // of the event) or from the caller's `owned`, and its line. No id: none.
    struct FoundCallSite {
        const FrameId* call_frame_id = nullptr;
        std::optional<std::int32_t> line_number;
    };

    // The call site of an event of `frame` whose recorded stretch has
    // `frame_id`: the innermost entry when it is another frame, else the
    // one below it; none when neither qualifies. Then updates the stack:
    // entering events push the frame, leaving events remove it and anything
    // above it. `lines` is the frame's code line table, or null (kept by
    // the entry only when the frame is pushed). False with
    // a Python exception set when the caller's line cannot be read (the
    // stack is then unchanged).
    // A caller whose interpreter frame left without its exit event (a stale
    // entry) has no current line.
    // Inline for the common events of strictly nested calls, whose call site
    // is named by the stack's own entries; the others take the general path,
    // which fills `owned` (left empty by the common events).
    [[gnu::always_inline]] bool find_call_site(const RunningFrame& frame, EventKind event, const FrameId& frame_id,
                                               const std::shared_ptr<CodeLines>& lines,
                                               std::optional<CallSite>& owned, FoundCallSite& found) {
        Borrow borrow(borrow_, "call site frames");
        const std::size_t size = stack_.size();
        if (size != 0) [[likely]] {
            Entry& innermost = stack_.back();
            if (enters_frame(event)) {
                // Entered from a frame that runs below it (so its line is
                // kept): an interpreter frame's line read from its line
                // table, a frame object's as it tells it.
                if (frame.running != nullptr && innermost.running != nullptr && !(innermost.id == frame_id) &&
                    running_frame_chain_from(frame.running, innermost.running)) [[likely]] {
                    std::optional<std::int32_t> caller_line;
                    if (!innermost.frame) {
                        std::int32_t line = 0;
                        if (innermost.lines != nullptr &&
                            running_frame_table_line(innermost.running, innermost.lines, line)) [[likely]] {
                            caller_line = line;
                        } else {
                            return general_call_site(frame, event, frame_id, lines, owned, found);
                        }
                    } else if (PyFrame_Check(innermost.frame.get())) {
                        FrameLine line = frame_line_number_with(innermost.frame.get(), innermost.lines);
                        if (line.failed) {
                            return false;
                        }
                        caller_line = line.line;
                    } else {
                        return general_call_site(frame, event, frame_id, lines, owned, found);
                    }
                    stack_.emplace_back(frame.frame != nullptr ? PyRef::borrow(frame.frame) : PyRef(), frame.running,
                                        frame_id, lines.get(), caller_line, true);
                    found = FoundCallSite{&stack_[size - 1].id, caller_line};
                    return true;
                }
            } else if (size >= 2 && innermost.caller_line_kept && innermost.id == frame_id &&
                       !(stack_[size - 2].id == frame_id)) [[likely]] {
                // Left as the innermost entry, its caller's line kept.
                found = FoundCallSite{&stack_[size - 2].id, innermost.caller_line};
                stack_.pop_back();
                return true;
            }
        }
        return general_call_site(frame, event, frame_id, lines, owned, found);
    }
    // The same, the call site copied to `call_site` (none: left empty).
    bool get_user_code_call_site(const RunningFrame& frame, EventKind event, const FrameId& frame_id,
                                 const std::shared_ptr<CodeLines>& lines, std::optional<CallSite>& call_site) {
        call_site.reset();
        FoundCallSite found;
        if (!find_call_site(frame, event, frame_id, lines, call_site, found)) {
            return false;
        }
        if (found.call_frame_id != nullptr && !call_site) {
            call_site.emplace(CallSite{*found.call_frame_id, found.line_number});
        }
        return true;
    }
    bool get_user_code_call_site(PyObject* frame, EventKind event, const FrameId& frame_id,
                                 const std::shared_ptr<CodeLines>& lines, std::optional<CallSite>& call_site) {
        return get_user_code_call_site(RunningFrame{nullptr, frame}, event, frame_id, lines, call_site);
    }

    struct SnapshotEntry {
        PyRef frame;  // null for a stale interpreter frame (no current line)
        FrameId id;
    };
    // The entries at positions index-2 and index-1 (fewer when index is
    // below 2), outermost first, with frame objects (made for interpreter
    // frames that have none). False with an exception set when one cannot
    // be made.
    bool snapshot_call_site_frames(std::size_t index, std::vector<SnapshotEntry>& out);

    // Removes the innermost entry with this id and every entry above it.
    void abandon(const FrameId& id);

    void clear();
    std::size_t size() const noexcept { return stack_.size(); }
    const std::vector<Entry>& entries() const noexcept { return stack_; }

private:
    // find_call_site for every case, the borrow taken: the call site goes
    // to `call_site`, and `found` names it there.
    bool general_call_site(const RunningFrame& frame, EventKind event, const FrameId& frame_id,
                           const std::shared_ptr<CodeLines>& lines, std::optional<CallSite>& call_site,
                           FoundCallSite& found);

    std::vector<Entry> stack_;
    BorrowFlag borrow_;
};

}  // namespace vemo
