// The start-up benchmark's baseline: a process that shows a bare main window whose list view shows
// an empty model, and reports its first paint the way tovu-workspace --report-first-paint does.
#include <QApplication>
#include <QListView>
#include <QMainWindow>
#include <QStringListModel>

#include "app/first_paint.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    QStringListModel model;
    auto* list = new QListView;
    list->setModel(&model);
    window.setCentralWidget(list);
    window.resize(1320, 780);
    tovu::app::report_first_paint_and_quit(window);
    window.show();
    return QApplication::exec();
}
