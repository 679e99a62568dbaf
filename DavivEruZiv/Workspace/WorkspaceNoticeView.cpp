/*
 * Turns a card and an optional progress message into one coloured bar with badge, text and, for an
 * error with a receipt, a copy button. apply settles which notice and receipt count, then derives
 * colours, object names, text and button from them, and finally runs layoutContents. That step,
 * also run on each resize, fits the text to the bar by tightening its lines and then shrinking its
 * font. receipt_ is the shared state: it decides whether the button shows and what copyTapped
 * hands on.
 */
#include "DavivEruZiv/Workspace/WorkspaceNoticeView.h"

#include <algorithm>
#include <cmath>

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>

#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

namespace {

constexpr int noticeEdge = 12;
constexpr int badge = 20;
constexpr int noticeTextGap = 10;
constexpr int verticalInset = 8;
constexpr double lineHeight = 1.35;
constexpr double tightLineHeight = 1.15;
constexpr double textSize = 11.5;
constexpr double smallestTextSize = 10;

QFont textFont() { return KitFont::system(textSize); }

}  // namespace

WorkspaceNoticeView::WorkspaceNoticeView(QWidget* parent)
    : FlippedView(parent),
      copyDiagnostic(copyToClipboard),
      icon_(new FlippedView(QRectF(0, 0, badge, badge), this)),
      glyph_(DesignKit::singleLineLabel({}, KitFont::system(11, QFont::DemiBold), Qt::white, Qt::AlignHCenter, icon_)),
      text_(DesignKit::wrappingLabel({}, textFont(), Palette::ink(), lineHeight, Qt::AlignLeft, this)),
      copyButton_(new QPushButton(this)) {
    setCornerRadius(9);
    // Half the badge's side as radius makes it a circle.
    icon_->setCornerRadius(badge / 2.0);
    glyph_->setGeometry(icon_->rect());
    text_->setObjectName("workspace-notice-text");
    copyButton_->setObjectName("workspace-copy-diagnostic");
    copyButton_->setFont(KitFont::system(11));
    copyButton_->setVisible(false);
    connect(copyButton_, &QPushButton::clicked, this, [this] { copyTapped(); });
}

void WorkspaceNoticeView::copyToClipboard(const DiagnosticReceipt& receipt) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(q(receipt.copyText()));
}

void WorkspaceNoticeView::apply(const SessionCard& card, const std::optional<CampaignProgressMessage>& message) {
    std::optional<CampaignProgressMessage> notice = message;
    // The message is the caller's and const, so the trimming is done on the copy.
    if (notice) notice->text = UserPerceivedText::trimmingWhitespaceAndNewlines(notice->text);
    // A text of nothing but blanks counts as no notice, and the bar falls back to the card's
    // purpose line. This must come before the error test: otherwise a blank error would still
    // colour the bar and offer its receipt.
    if (notice && notice->text.empty()) notice.reset();
    const bool error = notice && notice->tone == CampaignProgressMessage::Tone::error;
    // A receipt on a success notice is never shown or copied.
    receipt_ = error ? notice->diagnostic : std::nullopt;

    const QString copyTitle = q(Copy::Workspace::copyDiagnostics());
    // The title is set on each apply, which also puts it back after copyTapped changed it. Qt
    // buttons read "&" as a shortcut mark, so the visible title is escaped while the accessible
    // name takes it plain.
    copyButton_->setText(DesignKit::escapedMnemonic(copyTitle));
    copyButton_->setAccessibleName(copyTitle);
    copyButton_->setVisible(receipt_.has_value());
    // Both values go to 0 without a receipt, so the text then runs up to the bar's edge inset
    // instead of stopping 12 before the button.
    copyWidth_ = receipt_ ? 130 : 0;
    copyGap_ = receipt_ ? -12 : 0;

    QColor accent = Palette::blue();
    QColor fill = Palette::withAlpha(Palette::blue(), 0.055);
    std::string shown;
    if (!notice) {
        setObjectName("workspace-purpose-message");
        // The name is cleared because the same icon may still carry the status name of an earlier
        // notice.
        icon_->setObjectName(QString());
        glyph_->setText("i");
        shown = Copy::Setup::purposeLine(card);
    } else {
        setObjectName("workspace-status-message");
        accent = error ? Palette::danger() : Palette::ok();
        fill = error ? Palette::dangerWash() : Palette::okWash();
        icon_->setObjectName(error ? "workspace-status-error" : "workspace-status-success");
        glyph_->setText(error ? "!" : QStringLiteral("\u2713"));
        shown = notice->text;
    }
    if (receipt_) {
        // A camera preparation error whose category is a known reason gets the camera text in
        // place of the notice's own; with an unknown category the notice's text stays.
        if (receipt_->stage == DiagnosticStage::cameraPreparation) {
            if (const auto reason = captureErrorReasonFromRawValue(receipt_->category)) {
                shown = CameraFailurePresentation::text(*reason, CameraFailurePresentation::DiagnosticsCopy::offered,
                                                        receipt_->camera.value_or(std::map<std::string, std::string>{}));
            }
        }
        // The identifier goes on a line of its own below whichever text was chosen, and that line
        // counts when layoutContents fits the text.
        shown += "\n" + Copy::Workspace::errorIDLine(receipt_->eventID);
    }

    // Starting from the label's present style replaces the text and keeps the rest; layoutContents
    // then sets font and line spacing.
    StyledText styled = text_->styledText();
    styled.text = q(shown);
    text_->setStyledText(styled);
    DesignKit::setPlainToolTip(text_, styled.text);
    icon_->setBackgroundColor(accent);
    setBorder(1, Palette::withAlpha(accent, 0.25));
    setBackgroundColor(fill);
    layoutContents();
}

void WorkspaceNoticeView::copyTapped() {
    if (!receipt_) return;
    if (copyDiagnostic) copyDiagnostic(*receipt_);
    // No timer restores the title; it stays until the next apply.
    copyButton_->setText(DesignKit::escapedMnemonic(q(Copy::Workspace::copied())));
}

void WorkspaceNoticeView::resizeEvent(QResizeEvent* event) {
    FlippedView::resizeEvent(event);
    layoutContents();
}

void WorkspaceNoticeView::layoutContents() {
    const int w = width();
    const int h = height();
    icon_->move(noticeEdge, (h - badge) / 2);
    const int copyHeight = std::min(copyButton_->sizeHint().height(), std::max(h, 0));
    const int buttonLeft = w - noticeEdge - copyWidth_;
    copyButton_->setGeometry(buttonLeft, (h - copyHeight) / 2, copyWidth_, copyHeight);
    const int textLeft = noticeEdge + badge + noticeTextGap;
    // At a width of 600 with a receipt the button starts at 458 and the text at 42, so the text is
    // 458 - 12 - 42 = 404 wide; without one it is 588 - 42 = 546.
    const int textWidth = std::max(buttonLeft + copyGap_ - textLeft, 0);
    const double room = std::max(h - 2 * verticalInset, 0);
    StyledText styled = text_->styledText();
    // Each layout starts again from full size and normal spacing, so a text shrunk in a narrow bar
    // grows back when the bar widens.
    styled.font = textFont();
    styled.lineHeightMultiple = lineHeight;
    double needed = DesignKit::height(styled.text, styled.font, textWidth, styled.lineHeightMultiple);
    // A long text in a narrow window: closer lines, then a smaller size,
    // rather than a last line cut off by the bar's edge.
    if (needed > room) {
        styled.lineHeightMultiple = tightLineHeight;
        needed = DesignKit::height(styled.text, styled.font, textWidth, styled.lineHeightMultiple);
    }
    // At most three steps, 11, 10.5 and 10. If the text is still too high at 10 the loop ends, and
    // the label's height is limited to the room below.
    for (double size = textSize; needed > room && size > smallestTextSize;) {
        size -= 0.5;
        styled.font = KitFont::system(size);
        needed = DesignKit::height(styled.text, styled.font, textWidth, styled.lineHeightMultiple);
    }
    if (styled.font != text_->styledText().font || styled.lineHeightMultiple != text_->styledText().lineHeightMultiple) {
        text_->setStyledText(styled);
    }
    // Rounding up keeps a fraction of a pixel from cutting the last line: 31.05 becomes 32, placed
    // at (70 - 32) / 2 = 19 in a bar 70 high.
    const int textHeight = static_cast<int>(std::min(std::ceil(needed), room));
    text_->setGeometry(textLeft, (h - textHeight) / 2, textWidth, textHeight);
}
