// An unbounded first-in-first-out queue between threads, with any number of
// senders and one receiver. Sending never blocks. The queue is closed for
// the receiver when every sender is gone and it is empty, and closed for
// senders once the receiver is gone or has closed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vemo {

template <class T>
class Channel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;       // guarded by mutex
        std::size_t senders = 0;   // guarded by mutex
        bool receiving = true;     // guarded by mutex
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : shared_(other.shared_) { attach(); }
        Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(shared_, other.shared_);
            return *this;
        }
        ~Sender() { reset(); }

        explicit operator bool() const noexcept { return shared_ != nullptr; }

        // Queues `item`. When the receiver is gone the item is left
        // untouched in the caller's hands and false is returned.
        bool send(T&& item) {
            if (!shared_) {
                return false;
            }
            {
                std::lock_guard lock(shared_->mutex);
                if (!shared_->receiving) {
                    return false;
                }
                shared_->items.push_back(std::move(item));
            }
            shared_->ready.notify_one();
            return true;
        }

        // Drops this sending end; the last one closes the queue.
        void reset() noexcept {
            if (!shared_) {
                return;
            }
            bool last;
            {
                std::lock_guard lock(shared_->mutex);
                last = --shared_->senders == 0;
            }
            if (last) {
                shared_->ready.notify_all();
            }
            shared_.reset();
        }

        // Lets go of this sending end without touching the queue: for a queue
        // inherited from the parent process by a forked child, whose lock may
        // be held by a thread that does not exist here. The queue is leaked.
        void forget() noexcept {
            if (shared_) {
                new std::shared_ptr<Shared>(std::move(shared_));
            }
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { attach(); }
        void attach() {
            if (shared_) {
                std::lock_guard lock(shared_->mutex);
                ++shared_->senders;
            }
        }
        std::shared_ptr<Shared> shared_;
    };

    enum class Wait { Item, Closed, TimedOut };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (shared_) {
                close_and_drain();
            }
        }

        // A new sending end of this queue.
        Sender make_sender() { return Sender(shared_); }

        // The next item; nothing once the queue is closed.
        std::optional<T> receive() {
            std::unique_lock lock(shared_->mutex);
            shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
            return pop_locked();
        }

        // The next item, waiting at most until `deadline`.
        Wait receive_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
            std::unique_lock lock(shared_->mutex);
            bool woke = shared_->ready.wait_until(lock, deadline, [&] {
                return !shared_->items.empty() || shared_->senders == 0;
            });
            if (!woke) {
                return Wait::TimedOut;
            }
            out = pop_locked();
            return out ? Wait::Item : Wait::Closed;
        }

        // Closes the queue for senders and hands back what was still in it;
        // after this, sends fail, so nothing can be queued and never seen.
        std::deque<T> close_and_drain() {
            std::deque<T> left;
            std::lock_guard lock(shared_->mutex);
            shared_->receiving = false;
            left.swap(shared_->items);
            return left;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::optional<T> pop_locked() {
            if (shared_->items.empty()) {
                return std::nullopt;
            }
            std::optional<T> item(std::move(shared_->items.front()));
            shared_->items.pop_front();
            return item;
        }
        std::shared_ptr<Shared> shared_;
    };

    // A new queue: its first sending end and its receiver.
    static std::pair<Sender, Receiver> open() {
        auto shared = std::make_shared<Shared>();
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace vemo
