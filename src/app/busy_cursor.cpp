/*
 * Nested guards form a chain: each saves the outer guard's flag and puts its own in g_innermost,
 * so they must end in reverse order. A paused guard skips its restore, which keeps Qt's cursor
 * stack balanced.
 */
#include "app/busy_cursor.hpp"

#include <QApplication>
#include <QCursor>

namespace tovu::app {
namespace {
bool* g_innermost = nullptr;
}  // namespace

BusyCursor::BusyCursor() : active_slot_(g_innermost) {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    g_innermost = &active_;
}

BusyCursor::~BusyCursor() {
    if (active_) QApplication::restoreOverrideCursor();
    g_innermost = active_slot_;
}

void BusyCursor::pause() {
    if (g_innermost && *g_innermost) {
        QApplication::restoreOverrideCursor();
        *g_innermost = false;
    }
}

}  // namespace tovu::app
