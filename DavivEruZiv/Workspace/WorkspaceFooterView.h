#pragma once
// The action strip along the bottom of the workspace: the primary and
// secondary buttons at the right, the status line and a note at the left.
// The session-setup window decides everything it shows; the footer lays out
// its four controls and reports clicks, checking nothing but the buttons'
// own enabled states. Main thread only.
#include <functional>

#include <QWidget>

#include "DavivEruZiv/Workspace/WorkspaceStatusRules.h"

class SingleLineLabel;
class WrappingLabel;
class ZoruzoButton;

class WorkspaceFooterView final : public QWidget {
    Q_OBJECT

public:
    explicit WorkspaceFooterView(QWidget* parent = nullptr);

    ZoruzoButton* primary() const { return primary_; }
    ZoruzoButton* secondary() const { return secondary_; }
    SingleLineLabel* status() const { return status_; }
    WrappingLabel* note() const { return note_; }

    void setStatus(const WorkspaceStatusLine& line);
    void setNote(const std::string& text);
    // Titles, visibility, enabled states, status line and note of one face.
    void apply(const WorkspaceFooterFace& face);

    std::function<void()> onStart;
    std::function<void()> onPostpone;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutContents();

    ZoruzoButton* primary_;
    ZoruzoButton* secondary_;
    SingleLineLabel* status_;
    WrappingLabel* note_;
};
