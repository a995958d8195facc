#include "recording/call_frames.h"

#include <utility>

namespace vemo {

const FrameId* FrameIds::Table::find(FrameKey key) const noexcept {
    if (size_ == 0) {
        return nullptr;
    }
    for (std::size_t i = position(key);; i = (i + 1) & (capacity_ - 1)) {
        const Slot& slot = slots_[i];
        if (slot.key == key) {
            return &slot.id;
        }
        if (slot.key == EMPTY) {
            return nullptr;
        }
    }
}

void FrameIds::Table::insert_or_assign(FrameKey key, const FrameId& id) {
    if ((used_ + 1) * 4 > capacity_ * 3) [[unlikely]] {
        grow();
    }
    Slot* reuse = nullptr;
    for (std::size_t i = position(key);; i = (i + 1) & (capacity_ - 1)) {
        Slot& slot = slots_[i];
        if (slot.key == key) {
            slot.id = id;
            return;
        }
        if (slot.key == ERASED) {
            if (reuse == nullptr) {
                reuse = &slot;
            }
        } else if (slot.key == EMPTY) {
            if (reuse == nullptr) {
                reuse = &slot;
                ++used_;
            }
            break;
        }
    }
    reuse->key = key;
    reuse->id = id;
    ++size_;
}

bool FrameIds::Table::erase(FrameKey key) noexcept {
    if (size_ == 0) {
        return false;
    }
    for (std::size_t i = position(key);; i = (i + 1) & (capacity_ - 1)) {
        Slot& slot = slots_[i];
        if (slot.key == key) {
            slot.key = ERASED;
            --size_;
            return true;
        }
        if (slot.key == EMPTY) {
            return false;
        }
    }
}

void FrameIds::Table::clear() noexcept {
    slots_.reset();
    capacity_ = 0;
    size_ = 0;
    used_ = 0;
}

void FrameIds::Table::grow() {
    // Doubles when more than half the slots hold ids, else only sweeps the
    // erased ones away.
    const std::size_t capacity = capacity_ == 0 ? 64 : (size_ * 2 > capacity_ ? capacity_ * 2 : capacity_);
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
        slots_[i].key = EMPTY;
    }
    used_ = size_;
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (old[i].key != EMPTY && old[i].key != ERASED) {
            std::size_t j = position(old[i].key);
            while (slots_[j].key != EMPTY) {
                j = (j + 1) & (capacity_ - 1);
            }
            slots_[j] = old[i];
        }
    }
}

FrameId FrameIds::get_or_set(EventKind event, FrameKey key) {
    Borrow borrow(borrow_, "frame ids");
    if (enters_frame(event)) {
        if (!abandoned_.empty()) [[unlikely]] {
            abandoned_.erase(key);
        }
        FrameId id = FrameId::make();
        ids_.insert_or_assign(key, id);
        return id;
    }
    const FrameId* found = ids_.find(key);
    return found != nullptr ? *found : FrameId::make();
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

bool FrameIds::leaving(FrameKey key, std::optional<FrameId>& id) {
    Borrow borrow(borrow_, "frame ids");
    if (!abandoned_.empty() && abandoned_.erase(key) != 0) [[unlikely]] {
        return false;
    }
    if (const FrameId* found = ids_.find(key)) {
        id = *found;
    }
    return true;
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
// running frame (null: the chain is read from the thread).
FrameLine entry_line(const CallFrames::Entry& entry, const void* running) {
    if (entry.frame) {
        if (!PyFrame_Check(entry.frame.get())) {
            PyErr_Format(PyExc_TypeError, "call site entry should be a frame, not %.200s",
                         Py_TYPE(entry.frame.get())->tp_name);
            return FrameLine::error();
        }
        return frame_line_number_with(entry.frame.get(), entry.lines.get());
    }
    if (!(running != nullptr ? running_frame_chain_from(running, entry.running)
                             : running_frame_chain_holds(entry.running))) {
        return {};
    }
    return running_frame_line(entry.running, entry.lines.get());
}

}  // namespace

bool CallFrames::get_user_code_call_site(const RunningFrame& frame, EventKind event, const FrameId& frame_id,
                                         const std::shared_ptr<CodeLines>& lines, std::optional<CallSite>& call_site) {
    Borrow borrow(borrow_, "call site frames");
    call_site.reset();

    const Entry* caller = nullptr;
    if (!stack_.empty()) {
        const Entry& innermost = stack_.back();
        if (!(innermost.id == frame_id)) {
            caller = &innermost;
        } else if (stack_.size() >= 2 && !(stack_[stack_.size() - 2].id == frame_id)) {
            caller = &stack_[stack_.size() - 2];
        }
    }
    if (caller != nullptr) {
        FrameLine line = entry_line(*caller, frame.running);
        if (line.failed) {
            return false;
        }
        call_site = CallSite{caller->id, line.line};
    }

    if (enters_frame(event)) {
        stack_.push_back(Entry{frame.frame != nullptr ? PyRef::borrow(frame.frame) : PyRef(), frame.running, frame_id,
                               lines});
    } else {
        for (std::size_t i = stack_.size(); i-- > 0;) {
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
