#pragma once
// The top strip of the workspace's right-hand side: an eyebrow line naming
// the session, the card heading (with the attempt when the card is
// collected again) and, at the right edge, the check-for-updates button and
// the language switch. Main thread only.
#include <functional>

#include <QWidget>

#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

class LanguageSelector;
class QPushButton;
class SingleLineLabel;

class WorkspaceHeaderView final : public QWidget {
    Q_OBJECT

public:
    // `onLanguageChange` goes to the language switch.
    explicit WorkspaceHeaderView(std::function<void()> onLanguageChange, QWidget* parent = nullptr);

    // Every text and the update button's state, in the current language.
    void apply(const SessionCard& card, const SessionTaskSnapshot& task, bool showsUpdate, bool busy);

    // Called by the update button; nothing happens while it is unset.
    std::function<void()> onUpdate;

    SingleLineLabel* eyebrow() const { return eyebrow_; }
    SingleLineLabel* heading() const { return heading_; }
    QPushButton* updateButton() const { return update_; }
    LanguageSelector* selector() const { return selector_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void checkUpdates();
    void layoutContents();

    SingleLineLabel* eyebrow_;
    SingleLineLabel* heading_;
    QPushButton* update_;
    LanguageSelector* selector_;
};
