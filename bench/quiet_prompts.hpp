#pragma once
// Prompts for the window's benchmarks: every box and picker is declined, and only errors are
// printed, since one means the measured run went wrong.
#include <cstdio>
#include <optional>
#include <string>

#include "app/prompts.hpp"

namespace tovu::bench {

class QuietPrompts final : public tovu::app::Prompts {
public:
    bool answer_yes = false;  // what every question is answered
    void information(QWidget*, const std::string&, const std::string&) override {}
    void warning(QWidget*, const std::string&, const std::string&) override {}
    void error(QWidget*, const std::string&, const std::string& text) override {
        std::fprintf(stderr, "error box: %s\n", text.c_str());
    }
    bool ask_yes_no(QWidget*, const std::string&, const std::string&, const std::string&) override { return answer_yes; }
    std::optional<std::string> ask_text(QWidget*, const std::string&, const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> pick_directory(QWidget*) override { return std::nullopt; }
    std::optional<std::string> pick_save_file(QWidget*, const std::string&) override { return std::nullopt; }
};

}  // namespace tovu::bench
