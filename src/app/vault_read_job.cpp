/*
 * Runs a vault read as a background job and shows its progress from a timer. The worker and the
 * timer share only an atomic counter, which both hold by shared pointer.
 */
#include "app/vault_read_job.hpp"

#include <QLocale>

#include <atomic>
#include <memory>

namespace tovu::app {
namespace {

constexpr int kProgressMs = 100;

}  // namespace

QString VaultReadJob::progress_text(std::size_t notes_read) {
    // A count of 1 gives "1 note" and 1234 gives "1,234 notes", whatever the system's language.
    if (notes_read == 0) return "Reading the vault...";
    return "Reading the vault... " + QLocale(QLocale::English).toString(static_cast<qulonglong>(notes_read)) +
           (notes_read == 1 ? " note" : " notes") + " so far";
}

void VaultReadJob::start(QObject* receiver, std::function<void(const VaultRead&)> work,
                         std::function<void(const QString&)> progress, std::function<void(const JobOutcome&)> done) {
    // The worker only stores into the counter; the GUI thread reads it on a timer, so thousands
    // of notes a second cost no events.
    auto notes_read = std::make_shared<std::atomic<std::size_t>>(0);
    // Drops the connection of an earlier run, which would go on reporting that run's counter.
    ticks_.disconnect();
    ticks_.setInterval(kProgressMs);
    QObject::connect(&ticks_, &QTimer::timeout, receiver,
                     [notes_read, progress] { progress(progress_text(notes_read->load())); });
    // Shows the text at once instead of after the first tick.
    progress(progress_text(0));
    ticks_.start();
    job_.start(
        receiver,
        [work = std::move(work), notes_read](const CancelHandle& cancel) {
            work({.cancel = cancel, .progress = [notes_read](std::size_t n) { notes_read->store(n); }});
            return Json(nullptr);
        },
        [this, done = std::move(done)](const JobOutcome& outcome) {
            // Stopped before done runs, so no later tick overwrites what done shows.
            ticks_.stop();
            done(outcome);
        });
}

}  // namespace tovu::app
