#pragma once
// The kit's drop-down. A participant's answer changes only when they choose:
// a click, or keys once it holds focus. The mouse wheel over it never
// changes the answer and never gives it focus; the wheel goes on to the
// scrolling column behind it. A chosen value too long for one line is set on
// as many lines as the control's height holds, broken between words; one
// that needs more is drawn cut with an ellipsis, never cut short silently,
// and its whole text is the control's tool tip. Main thread only.
#include <QComboBox>
#include <QStringList>

class ZoruzoPopUp final : public QComboBox {
    Q_OBJECT

public:
    explicit ZoruzoPopUp(QWidget* parent = nullptr);

    // The width the style leaves the chosen value at the current size.
    double valueRoom() const;
    // Whether every item would show whole on one line when chosen, at the
    // current width.
    bool showsEveryItemWhole() const;
    // The height, at the current width, at which every item shows whole
    // when chosen: `oneLineHeight` plus a line for each further line the
    // item set on most lines takes.
    int heightShowingEveryItem(int oneLineHeight) const;
    // The chosen value as drawn at the current size, line by line (each
    // line with the spaces it ends on).
    QStringList shownLines() const;
    // The chosen value as drawn, its lines joined.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // Where the value is drawn: the style's field, one pixel in from each side.
    QRect valueField() const;
    // The lines `text` breaks into between words at the value's width;
    // empty when a word alone is wider than that.
    QStringList wrapped(const QString& text) const;
    // As many lines as the field's height holds.
    int lineCapacity() const;
    QString elided(const QString& text) const;
    // The tool tip holds the whole value exactly while it is drawn cut.
    void refreshToolTip();
};
