#pragma once
// The banner of the workspace. Without a notice it says why the current
// card is collected; with one it shows the notice's text beside a success
// or error badge, and an error notice that carries a diagnostic receipt
// also shows the receipt's event identifier and a "Copy diagnostics"
// button. Every apply recomputes everything from its arguments. Main thread
// only.
#include <functional>
#include <optional>

#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"
#include "DavivEruZiv/Workspace/CampaignProgressMessage.h"
#include "DivorMacCore/Protocol/SessionCard.h"

class QPushButton;
class SingleLineLabel;
class WrappingLabel;

class WorkspaceNoticeView final : public FlippedView {
    Q_OBJECT

public:
    explicit WorkspaceNoticeView(QWidget* parent = nullptr);

    void apply(const SessionCard& card, const std::optional<CampaignProgressMessage>& message);

    // What the copy button does with the receipt; by default it puts the
    // receipt's copy text on the clipboard as plain text.
    std::function<void(const DiagnosticReceipt&)> copyDiagnostic;
    static void copyToClipboard(const DiagnosticReceipt& receipt);

    // The receipt behind the error notice on show, the source of a copy.
    const std::optional<DiagnosticReceipt>& receipt() const { return receipt_; }

    FlippedView* icon() const { return icon_; }
    SingleLineLabel* glyph() const { return glyph_; }
    WrappingLabel* text() const { return text_; }
    QPushButton* copyButton() const { return copyButton_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void copyTapped();
    void layoutContents();

    FlippedView* icon_;
    SingleLineLabel* glyph_;
    WrappingLabel* text_;
    QPushButton* copyButton_;
    // The button's width, and how far the text ends before the button.
    int copyWidth_ = 0;
    int copyGap_ = 0;
    std::optional<DiagnosticReceipt> receipt_;
};
