#pragma once
// The left column of the workspace: brand and plan line, the participant's
// collection profile, the overall progress, the scrolling task list, the
// upload and support cards and the sign-out button, laid out with frames
// from the top. Every change of size, presented values or language throws
// all of it away and builds it again; only the upload card's contents and
// the sign-out button's enabled state change in place, through references
// that each build replaces, unless the card's texts need a card of another
// height: their titles and texts wrap whole, and the card and the task rows
// grow for them. Upload and sign-out act only while actions are
// enabled, whatever the buttons show. Main thread only.
#include <functional>
#include <optional>
#include <vector>

#include <QPointer>
#include <QSize>

#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/Services/ClientSupportInfo.h"
#include "DavivEruZiv/Workspace/CampaignProgressPresentation.h"
#include "DavivEruZiv/Workspace/TaskCardPresentation.h"
#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

class QProgressBar;
class QPushButton;
class WrappingLabel;
class ZoruzoButton;

class TaskSidebarView final : public FlippedView {
    Q_OBJECT

public:
    // Builds nothing until the first layout with a width or an explicit rebuild.
    TaskSidebarView(SessionCard card, SessionTaskSnapshot task, ClientSupportInfo supportInfo,
                    QWidget* parent = nullptr);

    // What the window sets before a rebuild; nothing is rebuilt here.
    void setCard(const SessionCard& card) { card_ = card; }
    void setTask(const SessionTaskSnapshot& task) { task_ = task; }
    void setTaskCards(std::vector<TaskCardPresentation> cards) { taskCards_ = std::move(cards); }
    void setUploadPresentation(std::optional<CampaignProgressPresentation> presentation) {
        uploadPresentation_ = std::move(presentation);
    }
    void setPreparing(bool preparing) { isPreparing_ = preparing; }
    void setActionsEnabled(bool enabled) { actionsEnabled_ = enabled; }

    const SessionCard& card() const { return card_; }
    const SessionTaskSnapshot& task() const { return task_; }
    const std::vector<TaskCardPresentation>& taskCards() const { return taskCards_; }
    const std::optional<CampaignProgressPresentation>& uploadPresentation() const { return uploadPresentation_; }
    bool isPreparing() const { return isPreparing_; }
    bool actionsEnabled() const { return actionsEnabled_; }
    const ClientSupportInfo& supportInfo() const { return supportInfo_; }

    // The cards listed: `taskCards`, or, while that is empty, the task's plan
    // with the current card open and every other card after a prior one.
    std::vector<TaskCardPresentation> sidebarCards() const;

    // Builds the whole column for the current bounds.
    void rebuild();
    // Stores the upload state; the first one rebuilds (the upload card takes
    // its place), later ones only reconfigure the card.
    void updateUpload(const CampaignProgressPresentation& presentation);
    // The upload card's title, detail, bar and button from the stored state
    // and whether actions are enabled; texts that need a card of another
    // height rebuild the column around it.
    void configureUploadCard();

    FlippedView* buildUploadCard(const QRectF& frame);
    FlippedView* buildSupportCard(const QRectF& frame);

    // The controls of the latest build; null before the first or once gone.
    WrappingLabel* uploadTitleLabel() const;
    WrappingLabel* uploadDetailLabel() const;
    QProgressBar* uploadProgress() const;
    QPushButton* uploadActionButton() const;
    ZoruzoButton* logout() const;

    std::function<void()> onUpload;
    std::function<void()> onSignOut;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildTaskSidebar(const QSize& size);
    void uploadTapped();
    void signOutTapped();

    SessionCard card_;
    SessionTaskSnapshot task_;
    std::vector<TaskCardPresentation> taskCards_;
    const ClientSupportInfo supportInfo_;
    std::optional<CampaignProgressPresentation> uploadPresentation_;
    bool isPreparing_ = false;
    bool actionsEnabled_ = false;
    QSize renderedSize_{0, 0};
    QPointer<WrappingLabel> uploadTitleLabel_;
    QPointer<WrappingLabel> uploadDetailLabel_;
    QPointer<QProgressBar> uploadProgress_;
    QPointer<QPushButton> uploadActionButton_;
    QPointer<ZoruzoButton> logout_;
};
