#pragma once
// A checkbox whose title wraps beside the box: the title starts 26 px from
// the left edge, in the kit's 12 px font at line height 1.3, so
// DesignKit::height of the title at width − 26 is the height it needs.
// Clicking the title toggles it like the box. "&" is shown as itself.
// While it has the keyboard focus a blue ring surrounds the box (the
// style's own box paints none), so that the participant sees what Space
// would tick.
// Main thread only.
#include <QAbstractButton>
#include <QString>

#include "DavivEruZiv/DesignKit/WrappingLabel.h"

class WrappingCheckbox final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int textOffset = 26;
    // The box's left edge, leaving room for the focus ring around it.
    static constexpr int boxLeft = 3;

    explicit WrappingCheckbox(const QString& title, QWidget* parent = nullptr);

    QString title() const { return title_.text; }
    void setTitle(const QString& title);
    const StyledText& styledTitle() const { return title_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StyledText title_;
};
