#pragma once
// The sync part of the right column: the sync status, empty until "Refresh sync status" is pressed,
// and "N conflicts" while records have an open conflict (hidden at none), which opens the device map.
#include <QWidget>

#include <cstdint>
#include <string>

#include "app/background_job.hpp"

class QLabel;
class QPushButton;
class QTimer;

namespace tovu::app {

struct PageContext;

// "1 conflict", "N conflicts"; "" for none.
std::string conflict_badge_text(std::int64_t records);

class SyncPanel : public QWidget {
    Q_OBJECT

public:
    explicit SyncPanel(PageContext& context, QWidget* parent = nullptr);

    // Reads the status on a worker; the label says so meanwhile.
    void _refresh_sync_status();
    bool refreshing() const { return job_.running(); }
    // Counts the records with an open conflict (one read of an index) and shows the badge.
    void refresh_conflicts();

private:
    PageContext& context_;
    QLabel* sync_label_ = nullptr;
    QPushButton* conflicts_ = nullptr;
    QTimer* watch_ = nullptr;
    BackgroundJob job_;
};

}  // namespace tovu::app
