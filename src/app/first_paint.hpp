#pragma once
// Runs a call once a top-level widget has been painted for the first time: the moment a person
// sees the window. Header-only, so that a program of a bare window can use it without the rest.
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

namespace tovu::app {

class FirstPaintWatch : public QObject {
public:
    FirstPaintWatch(QWidget& window, std::function<void()> then) : QObject(&window), then_(std::move(then)) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && then_) {
            watched->removeEventFilter(this);
            // The children are painted in the same pass, after their parent: call once it ends.
            QTimer::singleShot(0, this, std::exchange(then_, {}));
        }
        return false;
    }

private:
    std::function<void()> then_;
};

// Prints the steady clock's reading in nanoseconds (CLOCK_MONOTONIC, which a parent process can
// compare with its own) once the window is first painted, then ends the event loop.
inline void report_first_paint_and_quit(QWidget& window) {
    new FirstPaintWatch(window, [] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stdout);
        QCoreApplication::quit();
    });
}

}  // namespace tovu::app
