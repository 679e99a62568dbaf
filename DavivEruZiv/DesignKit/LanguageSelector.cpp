#include "DavivEruZiv/DesignKit/LanguageSelector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QPushButton>
#include <QSettings>

#include "DavivEruZiv/Copy/AppLanguage.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/KitFont.h"

namespace {

// The kit's card, line, blue and ink colours.
constexpr const char* cardStyle =
    "LanguageSelector { background-color: #ffffff; border: 1px solid rgb(231, 234, 240); border-radius: 8px; }";
constexpr const char* selectedStyle =
    "QPushButton { background-color: rgb(45, 91, 255); color: #ffffff; border: none; border-radius: 6px; }";
constexpr const char* unselectedStyle =
    "QPushButton { background-color: transparent; color: rgb(28, 36, 48); border: none; border-radius: 6px; }";

}  // namespace

LanguageSelector::LanguageSelector(std::function<void()> onLanguageChange, QWidget* parent)
    : QWidget(parent),
      onLanguageChange_(std::move(onLanguageChange)),
      chineseButton_(new QPushButton(QStringLiteral("中文"), this)),
      englishButton_(new QPushButton(QStringLiteral("English"), this)) {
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
    segment->setFocusPolicy(Qt::NoFocus);
    // A momentary button: the selection is shown only by `style`.
    segment->setCheckable(false);
    connect(segment, &QPushButton::clicked, this, [this, tag] { selectionChanged(tag); });
}

void LanguageSelector::style(QPushButton* segment, bool selected) {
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
    // Qt's own announcement, which the application passes on to every
    // window: what no page owns (the menu bar) words itself again from it.
    QEvent languageChange(QEvent::LanguageChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &languageChange);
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
