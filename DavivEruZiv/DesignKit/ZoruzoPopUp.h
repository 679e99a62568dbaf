#pragma once
// The kit's drop-down. A participant's answer changes only when they choose:
// a click, or keys once it holds focus. The mouse wheel over it never
// changes the answer and never gives it focus; the wheel goes on to the
// scrolling column behind it. A chosen value too long for the control is
// drawn cut with an ellipsis, never cut short silently, and its whole text
// is the control's tool tip. Main thread only.
#include <QComboBox>

class ZoruzoPopUp final : public QComboBox {
    Q_OBJECT

public:
    explicit ZoruzoPopUp(QWidget* parent = nullptr);

    // The width the style leaves the chosen value at the current size.
    double valueRoom() const;
    // Whether every item would show whole when chosen, at the current size.
    bool showsEveryItemWhole() const;
    // The chosen value as drawn at the current size.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QString elided(const QString& text) const;
    // The tool tip holds the whole value exactly while it is drawn cut.
    void refreshToolTip();
};
