#pragma once
// The action strip along the bottom of the workspace: the primary and
// secondary buttons at the right, the status line and a note at the left.
// The session-setup window decides everything it shows; the footer lays out
// its four controls and reports clicks, checking nothing but the buttons'
// own enabled states. Main thread only.
#include <functional>

#include <QColor>
#include <QString>
#include <QWidget>

#include "DavivEruZiv/Workspace/WorkspaceStatusRules.h"

class WrappingLabel;
class ZoruzoButton;

class WorkspaceFooterView final : public QWidget {
    Q_OBJECT

public:
    explicit WorkspaceFooterView(QWidget* parent = nullptr);

    // The footer's height where its texts fit: 78, or what a status of
    // three lines over a long note needs whole at that width.
    static constexpr int standardHeight = 78;
    int preferredHeight(int width) const;

    ZoruzoButton* primary() const { return primary_; }
    ZoruzoButton* secondary() const { return secondary_; }
    // The status as shown: one line, or two with the note beside the
    // buttons where one is too short, cut only where two are too.
    WrappingLabel* status() const { return status_; }
    // The note below the status, whole: the two centred together where it
    // needs more lines than fit under a status at the top, and the buttons
    // narrowed to their titles where even that is too short; cut only where
    // that is too.
    WrappingLabel* note() const { return note_; }

    void setStatus(const WorkspaceStatusLine& line);
    void setNote(const std::string& text);
    // Titles, visibility, enabled states, status line and note of one face.
    void apply(const WorkspaceFooterFace& face);

    std::function<void()> onStart;
    std::function<void()> onPostpone;
    // Called when the texts at the current width need another height than
    // the footer has; the holder gives it preferredHeight.
    std::function<void()> onPreferredHeightChange;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Placement;
    Placement place(int width, int height) const;
    void layoutContents();

    ZoruzoButton* primary_;
    ZoruzoButton* secondary_;
    WrappingLabel* status_;
    WrappingLabel* note_;
    QString statusText_;
    QColor statusColor_;
    QString noteText_;
};
