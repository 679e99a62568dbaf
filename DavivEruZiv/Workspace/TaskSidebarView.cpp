/*
 * Draws the sidebar column of brand, profile, progress, task list, support card, upload card and
 * sign-out button at positions worked out from the current size. rebuild() throws out the direct
 * children and makes them again through buildTaskSidebar(); a new size, the first upload
 * presentation and upload texts that need another card height lead there. Other upload news goes
 * through configureUploadCard(), which rewrites the existing card in place. Both ways use
 * uploadCardLayout(), so the slot and the card agree on the height. Clicks reach the owner through
 * onUpload and onSignOut while actions are enabled.
 */
#include "DavivEruZiv/Workspace/TaskSidebarView.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FocusRingOverlay.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/Workspace/TaskListDocument.h"
#include "DavivEruZiv/Workspace/UploadCardFace.h"
#include "DavivEruZiv/Workspace/WorkspaceStyle.h"

namespace {

// The bar's steps: Qt's bars count in whole numbers.
constexpr int barSteps = 1000;
// The upload card's gaps above and below it in its slot.
constexpr double uploadGaps = 16;
// The support card's slot: the card, 86 high so that its last row keeps the
// heading's 8 from the border, and its gaps.
constexpr double supportSlot = 94;
// Holds the 30 px button, which starts 44 above the bottom edge: 14 px stay free above it and 14
// below.
constexpr double signOutSlot = 58;
constexpr double detailLineHeight = 1.15;
constexpr int uploadButtonWidth = 68;
constexpr double uploadTitleTop = 30;
constexpr double uploadButtonTop = 25;
constexpr double uploadButtonHeight = 24;
// The bar's top below a title of one line, and its least gap below any.
constexpr double uploadBarTop = 53;
constexpr double uploadBarGap = 8;
constexpr double uploadBarHeight = 6;
constexpr double uploadDetailGap = 6;
// The detail's two lines, and the card's margin below them.
constexpr double uploadDetailHeight = 28;
constexpr double uploadBottomInset = 7;

// The frame may be empty when the caller needs the label's size hint first and sets the real frame
// afterwards, as the support card does for its captions.
SingleLineLabel* label(const QString& text, double pixels, QFont::Weight weight, const QColor& color,
                       Qt::Alignment alignment, QWidget* parent, const QRectF& frame) {
    SingleLineLabel* made = DesignKit::singleLineLabel(text, KitFont::system(pixels, weight), color, alignment, parent);
    DesignKit::setFrame(made, frame);
    return made;
}

FlippedView* rule(QWidget* parent, const QRectF& frame) {
    auto* line = new FlippedView(frame, parent);
    line->setBackgroundColor(Palette::line());
    return line;
}

FlippedView* smallCard(QWidget* parent, const QRectF& frame, const char* name) {
    auto* view = new FlippedView(frame, parent);
    view->setObjectName(name);
    view->setCornerRadius(9);
    view->setBorder(1, Palette::line());
    view->setBackgroundColor(Palette::card());
    return view;
}

// These fonts serve both the measuring in uploadCardLayout() and the controls themselves. A
// control given another font would no longer fit the frame computed for it.
QFont uploadTitleFont() { return KitFont::system(9.5); }
QFont uploadDetailFont() { return KitFont::system(8.5); }
QFont uploadButtonFont() { return KitFont::system(9, QFont::DemiBold); }

// Where the upload card's parts go for one face at one card width. The
// title wraps beside the button and the detail below the bar: a card of one
// title line and two detail lines is 100 high, and it grows rather than cut
// either text.
struct UploadCardLayout {
    // The frames are in the card's own coordinates; height is that of the whole card, rounded up
    // to a whole pixel.
    QRectF title;
    QRectF button;
    QRectF bar;
    QRectF detail;
    int height = 0;
};

// Works from top to bottom, each part starting from the measured end of the one before. It touches
// no widget, so it can run before the card exists, to reserve its slot.
UploadCardLayout uploadCardLayout(const UploadCardFace& face, double w) {
    // A button title longer than the button's 68 widens it to the left, so
    // that it keeps the kit's padding on both sides; the title gives way.
    double buttonWidth = uploadButtonWidth;
    if (face.button) {
        const double title = QFontMetricsF(uploadButtonFont()).horizontalAdvance(q(*face.button));
        buttonWidth = std::max(buttonWidth, std::ceil(title) + 2 * ZoruzoButton::titleInset);
    }
    UploadCardLayout layout;
    // The right edge stays 10 from the card's edge whatever the width. The frame is computed even
    // when the face has no button; the button is then hidden and the title takes its room.
    layout.button = QRectF(w - 10 - buttonWidth, uploadButtonTop, buttonWidth, uploadButtonHeight);
    // On a card 200 wide with a 68 px button the title runs from 11 to 121 and the button from 122
    // to 190. The floor of 1 keeps the measuring width positive on a very narrow card.
    const double titleWidth = std::max(w - 22 - (face.button ? buttonWidth : 0), 1.0);
    const double titleHeight = DesignKit::height(q(face.title), uploadTitleFont(), titleWidth, 1.0);
    layout.title = QRectF(11, uploadTitleTop, titleWidth, titleHeight);
    // A title up to 15 high leaves the bar at 53. One 24 high pushes it to 30 + 24 + 8 = 62, and
    // the card grows from 100 to 109.
    const double barTop = std::max(uploadBarTop, uploadTitleTop + titleHeight + uploadBarGap);
    layout.bar = QRectF(11, barTop, w - 22, uploadBarHeight);
    const double detailTop = barTop + uploadBarHeight + uploadDetailGap;
    // Two lines are reserved even for a shorter detail, so that the card does not change height,
    // and the column is not rebuilt, when a detail goes from one line to two.
    const double detailHeight = std::max(
        uploadDetailHeight, DesignKit::height(q(face.detail), uploadDetailFont(), w - 22, detailLineHeight));
    layout.detail = QRectF(11, detailTop, w - 22, detailHeight);
    layout.height = static_cast<int>(std::ceil(detailTop + detailHeight + uploadBottomInset));
    return layout;
}

// The radius of 3 is half the bar's height of 6, which gives it round ends; the two must change
// together.
QString progressBarStyle() {
    return QString("QProgressBar { border: none; border-radius: 3px; background: %1; }"
                   "QProgressBar::chunk { border-radius: 3px; background: %2; }")
        .arg(Palette::line().name(), Palette::blue().name());
}

}  // namespace

// Only stores the values. The controls are made later by rebuild(), once the view has a width or
// an upload presentation arrives.
TaskSidebarView::TaskSidebarView(SessionCard card, SessionTaskSnapshot task, ClientSupportInfo supportInfo,
                                 QWidget* parent)
    : FlippedView(parent), card_(std::move(card)), task_(std::move(task)), supportInfo_(std::move(supportInfo)) {}

// Cards that were handed in are used as they are. Without them a stand-by list is made from the
// participant's plan, in which only the current card is open and none is completed, so the
// progress count then reads 0.
std::vector<TaskCardPresentation> TaskSidebarView::sidebarCards() const {
    if (!taskCards_.empty()) return taskCards_;
    const TaskPlan plan = TaskPlan::make(task_.cardCodes(), task_.planVersion, task_.participantNo);
    const bool chinese = Copy::isChinese();
    std::vector<TaskCardPresentation> cards;
    for (const SessionCard& planned : plan.cards) {
        TaskCardPresentation shown;
        shown.code = planned.code;
        shown.title = chinese ? planned.titleChinese : planned.titleEnglish;
        shown.purpose = chinese ? planned.purposeChinese : planned.purposeEnglish;
        shown.dayGroup = planned.dayGroup;
        // Without the schedule every other card reads as waiting on a prior one.
        shown.state = planned.code == card_.code ? SessionCardState::available()
                                                 : SessionCardState::locked(SessionCardLock::earlierCard(card_.code));
        // Going through the fields rather than the card's map sets the order of the targets; a
        // field the card has no target for is left out.
        for (const LabelField field : allLabelFields) {
            const auto value = planned.target.find(field);
            if (value != planned.target.end()) shown.target.emplace_back(field, value->second);
        }
        cards.push_back(std::move(shown));
    }
    return cards;
}

// The size is noted first, so that a resize event for the same size does not build the column a
// second time. The loop walks a list copied by findChildren(), which makes it fine to unparent the
// children on the way; what lies deeper goes with its parent.
void TaskSidebarView::rebuild() {
    renderedSize_ = size();
    // Taken out at once and deleted later: a rebuild may run inside a click
    // on one of these controls.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
    buildTaskSidebar(size());
}

void TaskSidebarView::resizeEvent(QResizeEvent* event) {
    FlippedView::resizeEvent(event);
    // A view without a width yet is not built, as the frames below would come out negative. A size
    // that is already drawn is skipped.
    if (width() > 0 && size() != renderedSize_) rebuild();
}

// Expects a view without children, as rebuild() leaves it. Brand, profile and progress are placed
// from the top, the sign-out button and the two cards from the bottom, and the task list gets the
// height between them.
void TaskSidebarView::buildTaskSidebar(const QSize& bounds) {
    using namespace Copy::Workspace;
    const double W = bounds.width();
    const double H = bounds.height();
    setObjectName("formal-task-sidebar");
    setBackgroundColor(QColor(251, 252, 254));
    rule(this, QRectF(W - 1, 0, 1, H));

    FlippedView* mark = DesignKit::brandMark(34, this);
    mark->move(18, 17);
    // The narrow sidebar sets the title a little smaller rather than cut it.
    double titleSize = 13;
    // Tries 13, 12.5, 12 and 11.5 and stops at 11 even if the title is still too wide. The 78 are
    // the 62 left of the title and 16 on its right.
    while (titleSize > 11 && QFontMetricsF(KitFont::system(titleSize, QFont::DemiBold))
                                     .horizontalAdvance(q(sidebarTitle())) > W - 78) {
        titleSize -= 0.5;
    }
    label(q(sidebarTitle()), titleSize, QFont::DemiBold, Palette::ink(), Qt::AlignLeft, this,
          QRectF(62, 17, W - 78, 18));
    label(q(Copy::Setup::planLine(task_.planVersion)), 10.5, QFont::Normal, Palette::sub(), Qt::AlignLeft, this,
          QRectF(62, 37, W - 78, 16));
    rule(this, QRectF(0, 67, W, 1));

    const QRectF boxFrame(15, 82, W - 30, 86);
    auto* box = new FlippedView(boxFrame, this);
    box->setObjectName("workspace-profile");
    box->setCornerRadius(10);
    box->setBorder(1, Palette::line());
    box->setBackgroundColor(Palette::card());
    const std::pair<std::string, std::string> rows[] = {
        {collectionProfile(), task_.participantLabel},
        {recruitmentBatch(), task_.batch},
        {taskPeriod(), Copy::Task::dayGroup(card_.dayGroup)},
    };
    for (int i = 0; i < 3; ++i) {
        const double y = 12 + 22 * i;
        label(q(rows[i].first), 10.5, QFont::Normal, Palette::sub(), Qt::AlignLeft, box, QRectF(13, y, 108, 16));
        label(q(rows[i].second), 10.5, QFont::DemiBold, Palette::ink(), Qt::AlignRight, box,
              QRectF(118, y, boxFrame.width() - 131, 16))
            ->setObjectName("workspace-profile-value");
    }

    const std::vector<TaskCardPresentation> cards = sidebarCards();
    // Counts the cards' own states. A completed card being collected again shows as open in the
    // list but still counts as done here.
    const auto completed = std::count_if(cards.begin(), cards.end(),
                                         [](const TaskCardPresentation& c) { return c.state.isCompleted(); });
    const auto total = static_cast<long long>(cards.size());
    const double y0 = boxFrame.bottom() + 14;
    label(q(collectionProgress()), 11, QFont::Normal, Palette::sub(), Qt::AlignLeft, this, QRectF(15, y0, W - 80, 16));
    SingleLineLabel* count = label(QString("%1 / %2").arg(completed).arg(total), 11, QFont::DemiBold, Palette::ink(),
                                   Qt::AlignRight, this, QRectF(W - 70, y0, 55, 16));
    count->setObjectName("workspace-progress-count");
    // The divisor is at least 1, so an empty list gives an empty track instead of a division by
    // zero.
    FlippedView* track = DesignKit::fractionTrack(
        W - 30, 6, static_cast<double>(completed) / static_cast<double>(std::max(total, 1LL)), this);
    track->move(15, static_cast<int>(y0 + 24));

    // Measured at the same width, W - 30, that the card gets below. configureUploadCard() compares
    // the card's height with this layout while the column is being built; if the two differed, it
    // would call rebuild() from inside rebuild() without end. Before the first presentation the
    // slot is 0.
    const double U =
        uploadPresentation_ ? uploadCardLayout(UploadCardFace::of(*uploadPresentation_), W - 30).height + uploadGaps : 0;
    // Example for a page 700 high with a 100 px upload card: U is 116 and the list runs from 227
    // for 700 - 227 - 58 - 116 - 94 = 205, to 432. The support card follows at 440 to 526, the
    // upload card at 534 to 634 and the button at 656.
    const double listTop = y0 + 45;
    // The list ends 8 above the support card: on a short page it scrolls
    // more rather than run under the card.
    const double listHeight = std::max(H - listTop - signOutSlot - U - supportSlot, 0.0);
    auto* list = new QScrollArea(this);
    list->setObjectName("formal-task-list");
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->setAutoFillBackground(false);
    list->viewport()->setAutoFillBackground(false);
    WorkspaceStyle::slimScrollBar(list->verticalScrollBar());
    DesignKit::setFrame(list, QRectF(8, listTop, W - 16, listHeight));
    const TaskListDocument::Context context{card_.code, task_, isPreparing_};
    // Built at full width first, because only the finished document tells whether it needs
    // scrolling. A narrower second build can only wrap titles further, so the bar stays needed.
    FlippedView* document = TaskListDocument::build(cards, context, W - 16);
    if (document->height() > list->height()) {
        // Qt's scroll bar takes room from the list, where the platform's
        // overlay scroller took none: the rows give way to it.
        delete document;
        document = TaskListDocument::build(cards, context, W - 16 - list->verticalScrollBar()->sizeHint().width());
    }
    document->setObjectName("formal-task-list-document");
    // The scroll area owns the document from here on. The one discarded above had no owner yet and
    // could be deleted directly.
    list->setWidget(document);
    list->verticalScrollBar()->setValue(0);
    // The list scrolls by keyboard too; the frameless area shows the focus by this ring.
    new FocusRingOverlay(list);

    if (U > 0) buildUploadCard(QRectF(15, H - signOutSlot - U + 8, W - 30, U - uploadGaps));
    buildSupportCard(QRectF(15, H - signOutSlot - U - supportSlot + 8, W - 30, supportSlot - 8));

    auto* signOut = new ZoruzoButton(q(Copy::Workspace::signOut()), ZoruzoButton::Kind::ghost, this);
    signOut->setCornerRadius(6);
    signOut->setObjectName("workspace-sign-out");
    DesignKit::setFrame(signOut, QRectF(15, H - 44, W - 30, 30));
    // The button is new after each rebuild, so it has to take over the current enabled state.
    signOut->setEnabled(actionsEnabled_);
    connect(signOut, &QPushButton::clicked, this, [this] { signOutTapped(); });
    logout_ = signOut;

    // Qt keeps widgets added to a visible parent hidden until they are shown. Only direct children
    // are shown, so the upload button that configureUploadCard() hid inside its card stays hidden.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->show();
}

// The first presentation opens the upload slot, which moves the support card up and shortens the
// list, so the whole column is built again. Later ones keep the slot and only refresh the card.
void TaskSidebarView::updateUpload(const CampaignProgressPresentation& presentation) {
    const bool first = !uploadPresentation_;
    uploadPresentation_ = presentation;
    if (first) {
        rebuild();
    } else {
        configureUploadCard();
    }
}

// Creates the controls without texts or frames; configureUploadCard() fills them in. It does
// nothing while one of the four members is unset, so they are assigned before it is called.
FlippedView* TaskSidebarView::buildUploadCard(const QRectF& frame) {
    const double w = frame.width();
    FlippedView* view = smallCard(this, frame, "workspace-upload-card");
    label(q(Copy::Workspace::dataUpload()), 10.5, QFont::DemiBold, Palette::ink(), Qt::AlignLeft, view,
          QRectF(11, 9, w - 22, 15));
    WrappingLabel* title = DesignKit::wrappingLabel({}, uploadTitleFont(), Palette::ink(), 1.0, Qt::AlignLeft, view);
    title->setObjectName("workspace-upload-status");

    auto* button = new QPushButton(view);
    button->setObjectName("workspace-upload-action");
    button->setFont(uploadButtonFont());
    connect(button, &QPushButton::clicked, this, [this] { uploadTapped(); });

    auto* bar = new QProgressBar(view);
    bar->setObjectName("workspace-upload-progress");
    bar->setTextVisible(false);
    bar->setStyleSheet(progressBarStyle());
    bar->setRange(0, barSteps);
    bar->setValue(0);

    WrappingLabel* detail =
        DesignKit::wrappingLabel({}, uploadDetailFont(), Palette::sub(), detailLineHeight, Qt::AlignLeft, view);
    detail->setObjectName("workspace-upload-detail");

    uploadTitleLabel_ = title;
    uploadDetailLabel_ = detail;
    uploadProgress_ = bar;
    uploadActionButton_ = button;
    configureUploadCard();
    return view;
}

void TaskSidebarView::configureUploadCard() {
    // Without a presentation or a built card there is nothing to fill; the next buildUploadCard()
    // calls this again.
    if (!uploadPresentation_ || !uploadTitleLabel_ || !uploadDetailLabel_ || !uploadProgress_ ||
        !uploadActionButton_) {
        return;
    }
    const UploadCardFace face = UploadCardFace::of(*uploadPresentation_);
    QWidget* card = uploadTitleLabel_->parentWidget();
    const UploadCardLayout layout = uploadCardLayout(face, card->width());
    // The parent check leaves out a card that rebuild() has already taken out of the column.
    if (layout.height != card->height() && card->parentWidget() == this) {
        // Texts of more lines than the card holds, or fewer: the column is
        // built again around a card of the height they need.
        rebuild();
        // The rebuild has already configured a new card through buildUploadCard(), and the layout
        // held here belongs to the old one.
        return;
    }
    uploadActionButton_->setVisible(face.button.has_value());
    uploadActionButton_->setEnabled(actionsEnabled_);
    // Qt reads an ampersand in a button's text as a shortcut mark, so the text is escaped to show
    // it as written.
    if (face.button) uploadActionButton_->setText(DesignKit::escapedMnemonic(q(*face.button)));

    if (face.bar) {
        // The range is set again each time, because an uncounted upload may have left it at 0–0. A
        // fraction of 0.256 then becomes step 256 of 1000.
        uploadProgress_->setRange(0, barSteps);
        uploadProgress_->setValue(static_cast<int>(std::lround(*face.bar * barSteps)));
    } else {
        // An upload whose parts are not counted yet: Qt animates a 0–0 bar.
        uploadProgress_->setRange(0, 0);
    }

    DesignKit::setFrame(uploadActionButton_, layout.button);
    DesignKit::setFrame(uploadTitleLabel_, layout.title);
    DesignKit::setFrame(uploadProgress_, layout.bar);
    DesignKit::setFrame(uploadDetailLabel_, layout.detail);
    // Only the text of the copied style changes; font, colour and line height stay as
    // buildUploadCard() set them.
    StyledText title = uploadTitleLabel_->styledText();
    title.text = q(face.title);
    uploadTitleLabel_->setStyledText(title);
    DesignKit::setPlainToolTip(uploadTitleLabel_, title.text);
    StyledText detail = uploadDetailLabel_->styledText();
    detail.text = q(face.detail);
    uploadDetailLabel_->setStyledText(detail);
    DesignKit::setPlainToolTip(uploadDetailLabel_, detail.text);
}

// Unlike the upload card it has no refresh of its own: its values come from the constructor and
// are drawn anew with each rebuild.
FlippedView* TaskSidebarView::buildSupportCard(const QRectF& frame) {
    const double w = frame.width();
    FlippedView* view = smallCard(this, frame, "workspace-support-info");
    label(q(Copy::Workspace::supportInformation()), 10.5, QFont::DemiBold, Palette::ink(), Qt::AlignLeft, view,
          QRectF(11, 8, w - 22, 15));
    const std::pair<std::string, std::string> rows[] = {
        {Copy::Workspace::appVersion(), supportInfo_.versionAndBuild()},
        {Copy::Workspace::computerModel(), supportInfo_.displayHardwareModel()},
        {Copy::Workspace::systemVersion(), supportInfo_.displaySystemVersion()},
    };
    for (int i = 0; i < 3; ++i) {
        const double y = 26 + 18 * i;
        // The caption is made without a frame so that its own size hint can set its width.
        SingleLineLabel* caption =
            label(q(rows[i].first), 9.5, QFont::Normal, Palette::sub(), Qt::AlignLeft, view, QRectF());
        // Captions get at most 96, so that a long one leaves room for the value. On a card 220
        // wide, a caption hint of 60 gives 66; the value then starts at 87 and is 122 wide.
        const double captionWidth = std::min(std::ceil(static_cast<double>(caption->sizeHint().width())) + 6, 96.0);
        DesignKit::setFrame(caption, QRectF(11, y, captionWidth, 15));
        const double valueLeft = 11 + captionWidth + 10;
        SingleLineLabel* value = label(q(rows[i].second), 9.5, QFont::DemiBold, Palette::ink(), Qt::AlignRight, view,
                                       QRectF(valueLeft, y, w - valueLeft - 11, 15));
        value->setObjectName("workspace-support-value");
        DesignKit::setPlainToolTip(value, value->text());
    }
    return view;
}

// Each rebuild replaces these controls and deletes the old ones later, so a caller should ask
// again rather than keep a pointer across a resize or an upload update.
WrappingLabel* TaskSidebarView::uploadTitleLabel() const { return uploadTitleLabel_; }
WrappingLabel* TaskSidebarView::uploadDetailLabel() const { return uploadDetailLabel_; }
QProgressBar* TaskSidebarView::uploadProgress() const { return uploadProgress_; }
QPushButton* TaskSidebarView::uploadActionButton() const { return uploadActionButton_; }
ZoruzoButton* TaskSidebarView::logout() const { return logout_; }

// The flag is tested here as well as on the button, so the rule holds whatever the button's state.
// An owner that set no callback gets no call.
void TaskSidebarView::uploadTapped() {
    if (actionsEnabled_ && onUpload) onUpload();
}

void TaskSidebarView::signOutTapped() {
    if (actionsEnabled_ && onSignOut) onSignOut();
}
