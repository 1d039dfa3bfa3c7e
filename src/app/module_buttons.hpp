#pragma once
// "Open in Kerrow" and "Open in Brinel": ask the local bridge to launch a sibling module with the
// current project.
#include <QWidget>

#include <string>

namespace tovu::app {

struct PageContext;

class ModuleButtons : public QWidget {
    Q_OBJECT

public:
    explicit ModuleButtons(PageContext& context, QWidget* parent = nullptr);

    void _open_module(const std::string& module_id);

private:
    PageContext& context_;
};

}  // namespace tovu::app
