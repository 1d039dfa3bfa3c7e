#pragma once
// Folder common/: the rules that have one meaning everywhere (empty values, text forms, JSON,
// timestamps, ids, path forms, text files, HTTP, processes, errors), each in one function that
// every unit calls; nothing here knows the database or the services.
//
// Cancellation: one handle shared by whoever starts long work (a request, a tool round, a sync)
// and whoever may stop it (the window's Stop button, Ctrl+C, a closing window). Any thread may
// cancel; the work checks between its steps and wakes its blocking waits through the callbacks.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "tovu_client_sdk/common/errors.hpp"

namespace tovu {

// Thread-safe: every member may be called from any thread.
class CancellationToken {
public:
    void cancel() {
        std::map<std::size_t, std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_.exchange(true)) {
                return;
            }
            callbacks.swap(callbacks_);
        }
        for (auto& [id, fn] : callbacks) {
            fn();
        }
    }
    bool cancelled() const { return cancelled_.load(); }
    // Throws CancelledError once cancelled: the check work makes between its steps.
    void throw_if_cancelled() const {
        if (cancelled()) {
            throw CancelledError("cancelled");
        }
    }
    // Runs fn once when the token is cancelled (at once when it already is). The id removes it;
    // a callback must not call back into this token.
    std::size_t on_cancel(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_.load()) {
                std::size_t id = ++next_id_;
                callbacks_.emplace(id, std::move(fn));
                return id;
            }
        }
        fn();
        return 0;
    }
    void remove_callback(std::size_t id) {
        std::lock_guard lock(mutex_);
        callbacks_.erase(id);
    }

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::size_t next_id_ = 0;
    std::map<std::size_t, std::function<void()>> callbacks_;
};

// What operations take: empty means "cannot be cancelled".
using CancelHandle = std::shared_ptr<CancellationToken>;

inline CancelHandle make_cancel_handle() { return std::make_shared<CancellationToken>(); }

// Registers a callback for the lifetime of a scope (a blocking wait that must wake on cancel).
class CancelCallbackScope {
public:
    CancelCallbackScope(const CancelHandle& handle, std::function<void()> fn) : handle_(handle) {
        if (handle_) {
            id_ = handle_->on_cancel(std::move(fn));
        }
    }
    ~CancelCallbackScope() {
        if (handle_ && id_ != 0) {
            handle_->remove_callback(id_);
        }
    }
    CancelCallbackScope(const CancelCallbackScope&) = delete;
    CancelCallbackScope& operator=(const CancelCallbackScope&) = delete;

private:
    CancelHandle handle_;
    std::size_t id_ = 0;
};

}  // namespace tovu
