#pragma once
// VaultReadJob: a read of every note of a vault on a worker, for a page or window that stays live
// meanwhile. Every so often the holder learns how many notes have been read, at the end the
// outcome, both on the GUI thread. stop(), or the end of the holder that owns the job, cancels the
// read between two notes.
#include <QString>
#include <QTimer>

#include <cstddef>
#include <functional>

#include "app/background_job.hpp"
#include "tovu_client_sdk/vault/vault_read.hpp"

namespace tovu::app {

class VaultReadJob {
public:
    // The work reads the vault through the watch it is given (which carries the job's
    // cancellation) and keeps what it read for `done`. `progress` receives "Reading the vault..."
    // with the count read so far. Both callbacks run on receiver's thread, and receiver must own
    // this job.
    void start(QObject* receiver, std::function<void(const VaultRead&)> work,
               std::function<void(const QString&)> progress, std::function<void(const JobOutcome&)> done);
    bool running() const { return job_.running(); }
    void stop() { job_.stop(); }

    static QString progress_text(std::size_t notes_read);

private:
    QTimer ticks_;
    BackgroundJob job_;  // last: its end waits for the worker before the rest goes
};

}  // namespace tovu::app
