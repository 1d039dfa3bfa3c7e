// Buttons and labels take their colours from the window's one sheet, by the tone they carry: each
// tone shows its own colour, keeps it while pressed, greys out when disabled and frames keyboard
// focus, while a button without a tone keeps the window's default look.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <optional>

#include "app/style.hpp"

namespace tovu::app {
namespace {

struct Styled {
    QWidget window;
    QPushButton* button = new QPushButton("Button");
    QLabel* label = new QLabel("Label");

    explicit Styled(std::optional<ButtonTone> tone = {}) {
        if (tone) style::set_button_tone(button, *tone);
        window.setStyleSheet(style::window_sheet());
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(button);
        layout->addWidget(label);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Inside the button's edge, clear of its text.
    QColor fill() { return QColor(button->grab().toImage().pixel(3, 3)); }
    QColor edge() { return QColor(button->grab().toImage().pixel(0, 0)); }
};

TEST(ButtonToneTest, EachToneShowsItsColourPressedOrNotAndGreysOutDisabled) {
    const std::pair<ButtonTone, const char*> tones[] = {
        {ButtonTone::Accent, "#0d7377"}, {ButtonTone::Slate, "#475569"},     {ButtonTone::Danger, "#b91c1c"},
        {ButtonTone::DangerAll, "#7f1d1d"}, {ButtonTone::Reset, "#7c3aed"}, {ButtonTone::Caution, "#b45309"},
        {ButtonTone::Quiet, "#64748b"},
    };
    for (const auto& [tone, colour] : tones) {
        SCOPED_TRACE(colour);
        Styled styled(tone);
        EXPECT_EQ(styled.fill(), QColor(colour));
        styled.button->setDown(true);
        EXPECT_EQ(styled.fill(), QColor(colour));
        styled.button->setDown(false);
        styled.button->setFocus();
        EXPECT_EQ(styled.edge(), QColor(style::kHeading));
        EXPECT_EQ(styled.fill(), QColor(colour));
        styled.button->setEnabled(false);
        EXPECT_EQ(styled.fill(), QColor("#334155"));
    }
}

TEST(ButtonToneTest, UntonedButtonKeepsTheWindowsLookAndSecondaryLabelsTurnGrey) {
    Styled styled;
    EXPECT_EQ(styled.fill(), QColor(style::kButton));
    styled.button->setDown(true);
    EXPECT_EQ(styled.fill(), QColor("#0a5c5f"));
    EXPECT_EQ(styled.label->palette().color(QPalette::WindowText), QColor(style::kHeading));

    QLabel* secondary = new QLabel("Secondary");
    style::set_secondary(secondary);
    styled.window.layout()->addWidget(secondary);
    secondary->show();
    EXPECT_EQ(secondary->palette().color(QPalette::WindowText), QColor(style::kSecondary));
}

}  // namespace
}  // namespace tovu::app
