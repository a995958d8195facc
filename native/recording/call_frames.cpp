#include "recording/call_frames.h"

namespace vemo {

FrameId FrameIds::get_or_set(EventKind event, PyObject* frame) {
    Borrow borrow(borrow_, "frame ids");
    FrameKey key = frame_key(frame);
    if (enters_frame(event)) {
        abandoned_.erase(key);
        FrameId id = FrameId::make();
        ids_.insert_or_assign(key, id);
        return id;
    }
    auto found = ids_.find(key);
    return found != ids_.end() ? found->second : FrameId::make();
}

std::optional<FrameId> FrameIds::get_option(PyObject* frame) {
    Borrow borrow(borrow_, "frame ids");
    auto found = ids_.find(frame_key(frame));
    if (found == ids_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool FrameIds::take_abandoned(PyObject* frame) {
    Borrow borrow(borrow_, "frame ids");
    return abandoned_.erase(frame_key(frame)) != 0;
}

void FrameIds::abandon(PyObject* frame) {
    Borrow borrow(borrow_, "frame ids");
    FrameKey key = frame_key(frame);
    ids_.erase(key);
    abandoned_.insert(key);
}

void FrameIds::clear() {
    Borrow borrow(borrow_, "frame ids");
    ids_.clear();
    abandoned_.clear();
}

bool CallFrames::get_user_code_call_site(PyObject* frame, EventKind event, const FrameId& frame_id,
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
        if (!PyFrame_Check(caller->frame.get())) {
            PyErr_Format(PyExc_TypeError, "call site entry should be a frame, not %.200s",
                         Py_TYPE(caller->frame.get())->tp_name);
            return false;
        }
        FrameLine line = frame_line_number_with(caller->frame.get(), caller->lines.get());
        if (line.failed) {
            return false;
        }
        call_site = CallSite{caller->id, line.line};
    }

    if (enters_frame(event)) {
        stack_.push_back(Entry{PyRef::borrow(frame), frame_id, lines});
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

std::vector<CallFrames::SnapshotEntry> CallFrames::snapshot_call_site_frames(std::size_t index) {
    Borrow borrow(borrow_, "call site frames");
    std::vector<SnapshotEntry> out;
    std::size_t first = index >= 2 ? index - 2 : 0;
    for (std::size_t i = first; i < index && i < stack_.size(); ++i) {
        out.push_back(SnapshotEntry{stack_[i].frame.clone(), stack_[i].id});
    }
    return out;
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
