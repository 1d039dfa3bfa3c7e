#pragma once
// The sync part of the right column: the sync status, empty until "Refresh sync status" is pressed.
#include <QWidget>

class QLabel;

namespace tovu::app {

struct PageContext;

class SyncPanel : public QWidget {
    Q_OBJECT

public:
    explicit SyncPanel(PageContext& context, QWidget* parent = nullptr);

    void _refresh_sync_status();

private:
    PageContext& context_;
    QLabel* sync_label_ = nullptr;
};

}  // namespace tovu::app
