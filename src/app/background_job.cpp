/*
 * Wraps the work in a task that turns its return or exception into a JobOutcome, then posts that
 * outcome to the receiver's thread. task_ doubles as the running flag: it is set by start() and
 * emptied on the receiver's thread just before the callback.
 */
#include "app/background_job.hpp"

#include <QMetaObject>

#include "tovu_client_sdk/common/errors.hpp"

namespace tovu::app {

void BackgroundJob::start(QObject* receiver, std::function<Json(const CancelHandle&)> work,
                          std::function<void(const JobOutcome&)> done) {
    task_ = std::make_unique<BackgroundTask>([this, receiver, work = std::move(work), done = std::move(done)](
                                                 const CancelHandle& cancel) {
        JobOutcome outcome;
        try {
            outcome.result = work(cancel);
        } catch (const CancelledError&) {
            outcome.stopped = true;
        } catch (const std::exception& e) {
            outcome.error = e.what();
            // Work broken off by a cancel may fail with another exception; it counts as stopped
            // but keeps its message.
            outcome.stopped = cancel->cancelled();
        }
        QMetaObject::invokeMethod(
            receiver,
            [this, done, outcome] {
                // Emptied before done() runs, so that running() is false there and done() may
                // start the next job.
                task_.reset();  // the worker has nothing left to do but end
                done(outcome);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace tovu::app
