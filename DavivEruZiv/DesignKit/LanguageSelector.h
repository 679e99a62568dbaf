#pragma once
// The two-segment switch "中文" | "English" that changes the interface
// language at run time. Every selector shows the one process-wide language.
// Main thread only.
#include <functional>

#include <QWidget>

class QPushButton;

class LanguageSelector final : public QWidget {
    Q_OBJECT

public:
    // The host gives the selector its geometry; `onLanguageChange` is called
    // after every click (or Space on a segment Tab reached), once the new
    // language is in effect and every window has had a LanguageChange event
    // and laid itself out again.
    explicit LanguageSelector(std::function<void()> onLanguageChange, QWidget* parent = nullptr);

    // Restyles both segments from the current language, so a selector that
    // was not clicked still follows a change made through another one.
    void syncSelection();

    QPushButton* chineseButton() const { return chineseButton_; }
    QPushButton* englishButton() const { return englishButton_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void configure(QPushButton* segment, int tag);
    static void style(QPushButton* segment, bool selected);
    void selectionChanged(int tag);
    void layoutSegments();

    std::function<void()> onLanguageChange_;
    QPushButton* chineseButton_;
    QPushButton* englishButton_;
};
