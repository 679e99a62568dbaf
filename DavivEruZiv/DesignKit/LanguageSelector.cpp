#include "DavivEruZiv/DesignKit/LanguageSelector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QLayout>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QSettings>

#include "DavivEruZiv/Copy/AppLanguage.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"

namespace {

// The kit's card, line, blue and ink colours.
constexpr const char* cardStyle =
    "LanguageSelector { background-color: #ffffff; border: 1px solid rgb(231, 234, 240); border-radius: 8px; }";
constexpr const char* selectedStyle =
    "QPushButton { background-color: rgb(45, 91, 255); color: #ffffff; border: none; border-radius: 6px; }";
constexpr const char* unselectedStyle =
    "QPushButton { background-color: transparent; color: rgb(28, 36, 48); border: none; border-radius: 6px; }";

constexpr double segmentRadius = 6;
constexpr double focusRingWidth = 2;

// A segment Tab reaches, so that the language can be changed from the
// keyboard (Space presses it). Its focus is a ring inside its edge: white,
// clear of the edge, on the selected segment's blue, and blue on the other.
class Segment final : public QPushButton {
public:
    Segment(const QString& title, QWidget* parent) : QPushButton(title, parent) {}

    void setSelected(bool selected) {
        selected_ = selected;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPushButton::paintEvent(event);
        if (!hasFocus()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double inset = selected_ ? 3 : focusRingWidth / 2;
        painter.setPen(QPen(selected_ ? QColor(Qt::white) : Palette::blue(), focusRingWidth));
        painter.setBrush(Qt::NoBrush);
        const double radius = std::max(segmentRadius - inset, 0.0);
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius, radius);
    }

private:
    bool selected_ = false;
};

}  // namespace

LanguageSelector::LanguageSelector(std::function<void()> onLanguageChange, QWidget* parent)
    : QWidget(parent),
      onLanguageChange_(std::move(onLanguageChange)),
      chineseButton_(new Segment(QStringLiteral("中文"), this)),
      englishButton_(new Segment(QStringLiteral("English"), this)) {
    setObjectName("language-selector");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(cardStyle);
    chineseButton_->setObjectName("language-chinese");
    englishButton_->setObjectName("language-english");
    configure(chineseButton_, 0);
    configure(englishButton_, 1);
    syncSelection();
    layoutSegments();
}

void LanguageSelector::configure(QPushButton* segment, int tag) {
    segment->setFlat(true);
    // Tab reaches it; a click leaves the keyboard where it was.
    segment->setFocusPolicy(Qt::TabFocus);
    // A momentary button: the selection is shown only by `style`.
    segment->setCheckable(false);
    connect(segment, &QPushButton::clicked, this, [this, tag] { selectionChanged(tag); });
}

void LanguageSelector::style(QPushButton* segment, bool selected) {
    static_cast<Segment*>(segment)->setSelected(selected);
    segment->setStyleSheet(selected ? selectedStyle : unselectedStyle);
    segment->setFont(KitFont::system(12, selected ? QFont::DemiBold : QFont::Medium));
}

void LanguageSelector::syncSelection() {
    style(chineseButton_, Copy::selectedLanguage == AppLanguage::chinese);
    style(englishButton_, Copy::selectedLanguage == AppLanguage::english);
}

void LanguageSelector::selectionChanged(int tag) {
    const AppLanguage language = tag != 0 ? AppLanguage::english : AppLanguage::chinese;
    Copy::selectedLanguage = language;
    QSettings defaults;
    defaults.setValue(AppLanguagePreference::settingsKey, QString::fromUtf8(storedText(language).data(),
                                                                           static_cast<qsizetype>(storedText(language).size())));
    defaults.sync();
    syncSelection();
    // Qt's own announcement, handed to every window at once: what no page
    // owns (the menu bar) words itself again from it, and each window lays
    // itself out for its new bar before the page words itself again in it,
    // so the window is drawn once in the new language. Announced to the
    // application instead, it would reach the windows on a later turn, behind
    // whatever else is queued, and the page would first be drawn under the
    // old bar, then pushed down by the new one.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        QEvent languageChange(QEvent::LanguageChange);
        QCoreApplication::sendEvent(window, &languageChange);
        if (QLayout* layout = window->layout()) layout->activate();
    }
    if (onLanguageChange_) onLanguageChange_();
}

void LanguageSelector::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutSegments();
}

void LanguageSelector::layoutSegments() {
    const int innerWidth = std::max(width() - 4, 0);
    const int innerHeight = std::max(height() - 4, 0);
    const int chineseWidth = static_cast<int>(std::floor(innerWidth * 0.43));
    chineseButton_->setGeometry(2, 2, chineseWidth, innerHeight);
    englishButton_->setGeometry(chineseWidth + 2, 2, innerWidth - chineseWidth, innerHeight);
}
