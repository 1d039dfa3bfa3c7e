#pragma once
// "Open in Kerrow" and "Open in Brinel": ask the local bridge to launch a sibling module with the
// current project. The launch runs on a worker; meanwhile the pressed button is its Stop and the
// other one waits.
#include <QWidget>

#include <string>

#include "app/background_job.hpp"

class QPushButton;

namespace tovu::app {

struct PageContext;

class ModuleButtons : public QWidget {
    Q_OBJECT

public:
    explicit ModuleButtons(PageContext& context, QWidget* parent = nullptr);

    // Starts the launch, or stops the one running.
    void _open_module(const std::string& module_id);
    bool launching() const { return job_.running(); }

signals:
    void launch_finished();

private:
    struct Module {
        const char* id;
        const char* name;
        QPushButton* button;
    };
    void finish(const std::string& name, const JobOutcome& outcome);
    void set_launching(const std::string& module_id);

    PageContext& context_;
    Module modules_[2];
    BackgroundJob job_;
};

}  // namespace tovu::app
