#pragma once
// The process-wide accessors' rule: one instance per configuration folder in effect
// (default_config_dir at the call), made at the first call for that folder and kept, so that an
// accessor follows the folder it is used on instead of keeping the first one.
//
// Threads: get and clear may run on any thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tovu_client_sdk/common/paths.hpp"

namespace tovu::detail {

template <class T>
class FolderInstances {
public:
    std::shared_ptr<T> get(const std::function<std::shared_ptr<T>()>& make) {
        std::lock_guard lock(mutex_);
        auto& slot = instances_[path_text(default_config_dir())];
        if (!slot) slot = make();
        return slot;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        instances_.clear();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<T>> instances_;
};

}  // namespace tovu::detail
