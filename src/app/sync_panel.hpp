#pragma once
// The sync part of the right column: the sync status, empty until "Refresh sync status" is pressed.
#include <QWidget>

#include "app/background_job.hpp"

class QLabel;

namespace tovu::app {

struct PageContext;

class SyncPanel : public QWidget {
    Q_OBJECT

public:
    explicit SyncPanel(PageContext& context, QWidget* parent = nullptr);

    // Reads the status on a worker; the label says so meanwhile.
    void _refresh_sync_status();
    bool refreshing() const { return job_.running(); }

private:
    PageContext& context_;
    QLabel* sync_label_ = nullptr;
    BackgroundJob job_;
};

}  // namespace tovu::app
