#include "DavivEruZiv/Workspace/WorkspaceFooterView.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"

namespace {

constexpr int edge = 22;
constexpr int buttonWidth = 190;
constexpr int buttonHeight = 38;
constexpr int buttonGap = 10;
constexpr int statusGap = 20;
constexpr int statusTop = 17;
constexpr int statusHeight = 18;
constexpr int noteGap = 3;
constexpr int noteBottomInset = 8;
constexpr double noteLineHeight = 1.15;

QFont noteFont() { return KitFont::system(10); }

}  // namespace

WorkspaceFooterView::WorkspaceFooterView(QWidget* parent)
    : QWidget(parent),
      primary_(new ZoruzoButton({}, ZoruzoButton::Kind::primary, this)),
      secondary_(new ZoruzoButton({}, ZoruzoButton::Kind::ghost, this)),
      status_(DesignKit::singleLineLabel({}, KitFont::system(11), Palette::sub(), Qt::AlignLeft, this)),
      note_(DesignKit::wrappingLabel({}, noteFont(), Palette::sub(), noteLineHeight, Qt::AlignLeft, this)) {
    primary_->setCornerRadius(9);
    primary_->setObjectName("workspace-primary-action");
    secondary_->setCornerRadius(6);
    secondary_->setObjectName("workspace-secondary-action");
    status_->setObjectName("workspace-footer-status");
    note_->setObjectName("workspace-footer-note");
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (onStart) onStart();
    });
    connect(secondary_, &QPushButton::clicked, this, [this] {
        if (onPostpone) onPostpone();
    });
}

void WorkspaceFooterView::setStatus(const WorkspaceStatusLine& line) {
    const QString text = QString::fromStdString(line.text);
    status_->setText(text);
    status_->setTextColor(line.color);
    DesignKit::setPlainToolTip(status_, text);
}

void WorkspaceFooterView::setNote(const std::string& text) {
    StyledText styled = note_->styledText();
    styled.text = QString::fromStdString(text);
    note_->setStyledText(styled);
    layoutContents();
}

void WorkspaceFooterView::apply(const WorkspaceFooterFace& face) {
    primary_->setTitle(QString::fromStdString(face.primaryTitle));
    primary_->setEnabled(face.primaryEnabled);
    secondary_->setTitle(QString::fromStdString(face.secondaryTitle));
    secondary_->setVisible(face.secondaryVisible);
    secondary_->setEnabled(face.secondaryEnabled);
    setStatus(face.status);
    setNote(face.note);
}

void WorkspaceFooterView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContents();
}

void WorkspaceFooterView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), Palette::card());
}

void WorkspaceFooterView::layoutContents() {
    const int w = width();
    const int h = height();
    const int primaryLeft = w - edge - buttonWidth;
    const int buttonTop = (h - buttonHeight) / 2;
    primary_->setGeometry(primaryLeft, buttonTop, buttonWidth, buttonHeight);
    // A hidden secondary button keeps its place: the texts end before it.
    const int secondaryLeft = primaryLeft - buttonGap - buttonWidth;
    secondary_->setGeometry(secondaryLeft, buttonTop, buttonWidth, buttonHeight);
    const int textWidth = std::max(secondaryLeft - statusGap - edge, 0);
    status_->setGeometry(edge, statusTop, textWidth, statusHeight);
    const int noteTop = statusTop + statusHeight + noteGap;
    const double needed = DesignKit::height(note_->text(), noteFont(), textWidth, noteLineHeight);
    const int room = std::max(h - noteBottomInset - noteTop, 0);
    note_->setGeometry(edge, noteTop, textWidth, std::min(static_cast<int>(std::ceil(needed)), room));
}
