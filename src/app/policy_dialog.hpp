#pragma once
// The execution policy dialog: the mode, eight permissions, the allowed roots, the blocked
// command patterns and the protected credential locations. The policy manager changes only on
// Save.
#include <QDialog>

#include <memory>
#include <string>

class QButtonGroup;
class QCheckBox;
class QPlainTextEdit;

namespace tovu {
class PolicyManager;
}

namespace tovu::app {

class Prompts;

inline constexpr const char* kPolicyPermissionKeys[] = {
    "read_files",      "write_files",      "execute_commands", "browser_control",
    "internet_access", "install_packages", "delete_files",     "actions_outside_project",
};

class PolicyDialog : public QDialog {
    Q_OBJECT

public:
    // current_project: the window's current project folder, "" for none.
    PolicyDialog(QWidget* parent, std::shared_ptr<PolicyManager> manager, std::string current_project,
                 Prompts& prompts);

    void _save_policy();

private:
    std::shared_ptr<PolicyManager> manager_;
    std::string current_project_;
    Prompts& prompts_;
    QButtonGroup* modes_ = nullptr;
    std::vector<QCheckBox*> permission_boxes_;
    QPlainTextEdit* roots_ = nullptr;
    QPlainTextEdit* blocked_ = nullptr;
    QPlainTextEdit* protected_ = nullptr;
};

}  // namespace tovu::app
