#pragma once
// The whole page of the task workspace: the task sidebar down the left
// edge; to its right the header at the top, the footer at the bottom and
// between them the notice bar over two columns, the camera preview and the
// preparation form. Two rules change the layout: the sidebar's width, 260
// up to a page width of 1180 and 286 above, and the footer's height, 78
// unless its texts need more at its width. The page holds no
// presentation state; the session-setup window pushes everything into its
// parts. The form starts with the given card, no advisories and the camera
// taken as built in, until the window applies the real values. Main thread
// only.
#include <functional>

#include <QWidget>

#include "DavivEruZiv/Services/ClientSupportInfo.h"
#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

class TaskSidebarView;
class WorkspaceFooterView;
class WorkspaceFormColumn;
class WorkspaceHeaderView;
class WorkspaceNoticeView;
class WorkspacePreviewColumn;

class WorkspaceLayoutView final : public QWidget {
    Q_OBJECT

public:
    // `onLanguageChange` is called by the header's language switch.
    WorkspaceLayoutView(const SessionCard& card, const SessionTaskSnapshot& task, const ClientSupportInfo& supportInfo,
                        std::function<void()> onLanguageChange, QWidget* parent = nullptr);

    WorkspaceHeaderView* header() const { return header_; }
    TaskSidebarView* sidebar() const { return sidebar_; }
    WorkspaceFooterView* footer() const { return footer_; }
    WorkspaceNoticeView* notice() const { return notice_; }
    // The two columns: the camera preview and the preparation form.
    WorkspacePreviewColumn* preview() const { return preview_; }
    WorkspaceFormColumn* form() const { return form_; }

    static int sidebarWidth(int pageWidth);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutParts();

    WorkspaceHeaderView* header_;
    TaskSidebarView* sidebar_;
    WorkspaceFooterView* footer_;
    WorkspaceNoticeView* notice_;
    WorkspacePreviewColumn* preview_;
    WorkspaceFormColumn* form_;
    QWidget* content_;
    QWidget* noticeHost_;
    QWidget* columns_;
};
