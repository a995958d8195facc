#include "recording/call_frames.h"

#include <utility>

namespace vemo {

void FrameIds::Table::shift_back(std::size_t hole) noexcept {
    // Each later slot of the run moves into the hole unless its key's home
    // position lies cyclically after the hole (it is then still reachable).
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = next(hole); slots_[i].key != EMPTY; i = next(i)) {
        const std::size_t home = position(slots_[i].key);
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole].key = EMPTY;
    --size_;
}

void FrameIds::Table::clear() noexcept {
    slots_.reset();
    capacity_ = 0;
    grow_at_ = 0;
    size_ = 0;
}

void FrameIds::Table::grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    grow_at_ = capacity / 4 * 3;
    for (std::size_t i = 0; i < capacity; ++i) {
        slots_[i].key = EMPTY;
    }
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (old[i].key != EMPTY) {
            std::size_t j = position(old[i].key);
            while (slots_[j].key != EMPTY) {
                j = next(j);
            }
            slots_[j] = old[i];
        }
    }
}

std::optional<FrameId> FrameIds::get_option(FrameKey frame) {
    Borrow borrow(borrow_, "frame ids");
    const FrameId* found = ids_.find(frame);
    if (found == nullptr) {
        return std::nullopt;
    }
    return *found;
}

bool FrameIds::take_abandoned(FrameKey frame) {
    Borrow borrow(borrow_, "frame ids");
    return !abandoned_.empty() && abandoned_.erase(frame) != 0;
}

void FrameIds::abandon(FrameKey key) {
    Borrow borrow(borrow_, "frame ids");
    ids_.erase(key);
    abandoned_.insert(key);
}

void FrameIds::clear() {
    Borrow borrow(borrow_, "frame ids");
    ids_.clear();
    abandoned_.clear();
}

namespace {

// The current line of an entry's frame; none for a stale interpreter frame.
// `running` is the event's own interpreter frame, the thread's innermost
// running frame (null: the chain is read from the thread). `kept` tells
// whether the line stays the same while the event's frame runs: an
// interpreter frame that is not on the chain is never on it again below
// the event's frame, and one that is on it does not move.
FrameLine entry_line(const CallFrames::Entry& entry, const void* running, bool& kept) {
    kept = false;
    if (entry.frame) {
        if (!PyFrame_Check(entry.frame.get())) {
            PyErr_Format(PyExc_TypeError, "call site entry should be a frame, not %.200s",
                         Py_TYPE(entry.frame.get())->tp_name);
            return FrameLine::error();
        }
        FrameLine line = frame_line_number_with(entry.frame.get(), entry.lines);
        // A frame object's line only holds still while its frame runs below.
        kept = !line.failed && entry.running != nullptr && running != nullptr &&
               running_frame_chain_from(running, entry.running);
        return line;
    }
    const bool on_chain = running != nullptr ? running_frame_chain_from(running, entry.running)
                                             : running_frame_chain_holds(entry.running);
    kept = running != nullptr && entry.running != nullptr;
    if (!on_chain) {
        return {};
    }
    return running_frame_line(entry.running, entry.lines);
}

}  // namespace

bool CallFrames::general_call_site(const RunningFrame& frame, EventKind event, const FrameId& frame_id,
                                   const std::shared_ptr<CodeLines>& lines, std::optional<CallSite>& call_site,
                                   FoundCallSite& found) {
    call_site.reset();
    found = FoundCallSite{};

    const std::size_t size = stack_.size();
    const Entry* caller = nullptr;
    // The frame's own entry, innermost, when the caller is the one below it.
    const Entry* own = nullptr;
    if (size != 0) {
        const Entry& innermost = stack_.back();
        if (!(innermost.id == frame_id)) {
            caller = &innermost;
        } else if (size >= 2 && !(stack_[size - 2].id == frame_id)) {
            caller = &stack_[size - 2];
            own = &innermost;
        }
    }
    bool kept = false;
    std::optional<std::int32_t> caller_line;
    if (caller != nullptr) {
        if (own != nullptr && own->caller_line_kept) {
            // The entry below was the innermost one when this frame's entry
            // was pushed, and nothing below an entry changes while it stays.
            caller_line = own->caller_line;
        } else {
            FrameLine line = entry_line(*caller, frame.running, kept);
            if (line.failed) {
                return false;
            }
            caller_line = line.line;
        }
        call_site = CallSite{caller->id, caller_line};
        found = FoundCallSite{&call_site->call_frame_id, caller_line};
    }

    if (enters_frame(event)) {
        // The caller found here is the entry the new one is pushed on.
        stack_.emplace_back(frame.frame != nullptr ? PyRef::borrow(frame.frame) : PyRef(), frame.running, frame_id,
                            lines.get(), caller_line, kept && own == nullptr);
    } else if (own != nullptr || (size != 0 && caller == nullptr)) {
        // The frame's own entry is the innermost one.
        stack_.pop_back();
    } else {
        for (std::size_t i = size; i-- > 0;) {
            if (stack_[i].id == frame_id) {
                stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end());
                break;
            }
        }
    }
    return true;
}

bool CallFrames::snapshot_call_site_frames(std::size_t index, std::vector<SnapshotEntry>& out) {
    Borrow borrow(borrow_, "call site frames");
    out.clear();
    std::size_t first = index >= 2 ? index - 2 : 0;
    for (std::size_t i = first; i < index && i < stack_.size(); ++i) {
        const Entry& entry = stack_[i];
        PyRef frame = entry.frame.clone();
        if (!frame && running_frame_chain_holds(entry.running)) {
            PyObject* made = frame_object_of(entry.running);
            if (made == nullptr) {
                return false;
            }
            frame = PyRef::borrow(made);
        }
        out.push_back(SnapshotEntry{std::move(frame), entry.id});
    }
    return true;
}

void CallFrames::abandon(const FrameId& id) {
    Borrow borrow(borrow_, "call site frames");
    for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].id == id) {
            stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end());
            return;
        }
    }
}

void CallFrames::clear() {
    Borrow borrow(borrow_, "call site frames");
    stack_.clear();
}

}  // namespace vemo
