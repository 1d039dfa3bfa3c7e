#pragma once
// BackgroundJob: a short piece of service work (a module launch, a sync) on a worker, whose
// outcome comes back to the GUI thread. The holder's widget stays live, and Stop cancels the
// job's handle. One job at a time per holder.
#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "clients/tovu_workspace/background_task.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu::app {

struct JobOutcome {
    Json result;          // what the work returned (null after an error)
    std::string error;    // the failure's message; "" when the work returned
    bool stopped = false; // ended through the cancellation handle
};

class BackgroundJob {
public:
    // `done` runs on receiver's thread. The receiver must own this job: its end then cancels the
    // work and waits for the worker, which never outlives it.
    void start(QObject* receiver, std::function<Json(const CancelHandle&)> work,
               std::function<void(const JobOutcome&)> done);
    bool running() const { return task_ != nullptr; }
    void stop() {
        if (task_) task_->cancel();
    }

private:
    std::unique_ptr<BackgroundTask> task_;
};

}  // namespace tovu::app
