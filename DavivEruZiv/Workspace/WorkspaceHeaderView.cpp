/*
 * Builds the header strip's two labels and two controls once, then fills and places them by hand.
 * The constructor leaves the texts empty; apply reads them in the current language, so a language
 * switch shows here only after another apply. Both apply and resizeEvent end in layoutContents,
 * which works leftwards from the right edge and gives the labels what the controls leave over. A
 * click on the update button passes through checkUpdates to the owner's callback.
 */
#include "DavivEruZiv/Workspace/WorkspaceHeaderView.h"

#include <algorithm>

#include <QPainter>
#include <QPushButton>

#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FocusRingOverlay.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"

namespace {

constexpr int headerEdge = 22;
constexpr int selectorWidth = 146;
constexpr int updateWidth = 116;
constexpr int controlHeight = 30;
constexpr int stackSpacing = 10;
constexpr int headerTextGap = 14;

QString updateButtonStyle() {
    // The colours are written into the style text as fixed names, and the constructor is the one
    // caller, so a later change of palette does not reach the button by itself.
    return QString("QPushButton { border: 1px solid %1; border-radius: 8px; background: %2; color: %3; }"
                   "QPushButton:disabled { color: %4; }")
        .arg(Palette::line().name(), Palette::card().name(), Palette::ink().name(), Palette::sub().name());
}

}  // namespace

WorkspaceHeaderView::WorkspaceHeaderView(std::function<void()> onLanguageChange, QWidget* parent)
    : QWidget(parent),
      eyebrow_(DesignKit::singleLineLabel({}, KitFont::system(11, QFont::DemiBold), Palette::blue(), Qt::AlignLeft,
                                          this)),
      heading_(DesignKit::singleLineLabel({}, KitFont::system(19, QFont::Bold), Palette::ink(), Qt::AlignLeft, this)),
      update_(new QPushButton(this)),
      selector_(new LanguageSelector(std::move(onLanguageChange), this)) {
    eyebrow_->setObjectName("workspace-header-eyebrow");
    heading_->setObjectName("workspace-header-heading");
    update_->setObjectName("workspace-check-updates");
    update_->setFlat(true);
    // Tab reaches it, with a ring the styled button does not draw itself;
    // a click leaves the keyboard where it was.
    update_->setFocusPolicy(Qt::TabFocus);
    new FocusRingOverlay(update_);
    update_->setFont(KitFont::system(10, QFont::DemiBold));
    update_->setStyleSheet(updateButtonStyle());
    // The click goes through checkUpdates, which looks at onUpdate at that moment, so the owner
    // may set or replace the callback after construction.
    connect(update_, &QPushButton::clicked, this, [this] { checkUpdates(); });
}

void WorkspaceHeaderView::apply(const SessionCard& card, const SessionTaskSnapshot& task, bool showsUpdate,
                                bool busy) {
    selector_->syncSelection();
    eyebrow_->setText(q(Copy::Setup::sessionMeta(card)));
    std::string heading = Copy::Task::cardHeading(card);
    // The attempt belongs to the card the task was issued for, and only to it.
    if (sessionCodeFromRawValue(task.sessionCode) == card.code) heading += Copy::Task::attemptLabel(task.attempt);
    heading_->setText(q(heading));
    DesignKit::setPlainToolTip(heading_, q(heading));

    update_->setText(DesignKit::escapedMnemonic(q(Copy::Workspace::checkForUpdates())));
    update_->setVisible(showsUpdate);
    update_->setEnabled(!busy);
    // While not busy the empty string takes away a tooltip left by an earlier busy apply.
    DesignKit::setPlainToolTip(update_, busy ? q(Copy::Workspace::updatesPausedToolTip()) : QString());
    // Showing or hiding the button changes the room for the labels without any resize event, so
    // the layout must be run here too.
    layoutContents();
}

void WorkspaceHeaderView::checkUpdates() {
    if (onUpdate) onUpdate();
}

void WorkspaceHeaderView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContents();
}

void WorkspaceHeaderView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), Palette::card());
}

void WorkspaceHeaderView::layoutContents() {
    const int w = width();
    const int controlTop = (height() - controlHeight) / 2;
    const int selectorLeft = w - headerEdge - selectorWidth;
    selector_->setGeometry(selectorLeft, controlTop, selectorWidth, controlHeight);
    // A hidden update button leaves the stack, as the language switch closes up.
    int stackLeft = selectorLeft;
    // isHidden reports the button's own flag from setVisible; isVisible would also be false while
    // the window is not yet on screen, and the first layout would then leave the button out.
    if (!update_->isHidden()) {
        stackLeft = selectorLeft - stackSpacing - updateWidth;
        update_->setGeometry(stackLeft, controlTop, updateWidth, controlHeight);
    }
    // At a width of 900 the switch starts at 732 and a shown button at 606, so the labels get 606
    // - 14 - 22 = 570; with the button hidden they get 696. A strip too narrow for the controls
    // gives 0, not a negative width.
    const int textWidth = std::max(stackLeft - headerTextGap - headerEdge, 0);
    // Unlike the controls, the labels keep fixed tops: 16 to 32 for the eyebrow and 35 to 61 for
    // the heading, which fits the 70 the page gives the header.
    eyebrow_->setGeometry(headerEdge, 16, textWidth, 16);
    heading_->setGeometry(headerEdge, 16 + 16 + 3, textWidth, 26);
}
