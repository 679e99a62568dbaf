#pragma once
// One line of plain text, centred vertically in whatever height it is
// given and cut with an ellipsis when it does not fit: at its tail, or where
// the elide mode says. Line breaks in the text read as spaces. Main thread
// only.
#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>

class SingleLineLabel final : public QWidget {
    Q_OBJECT

public:
    explicit SingleLineLabel(const QString& text, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    QColor textColor() const { return color_; }
    void setTextColor(const QColor& color);
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment horizontal);
    // Where the ellipsis goes; Qt::ElideMiddle keeps a text's distinguishing
    // end, as in titles that share their start.
    Qt::TextElideMode elideMode() const { return elideMode_; }
    void setElideMode(Qt::TextElideMode mode);
    // The last characters that stay after the ellipsis when the text is cut,
    // as a variant's mark at the end of a title ("… A"); the rest is cut as
    // the elide mode says. 0 keeps nothing apart; a tail as long as the
    // text, or one that leaves no room before it, keeps nothing either.
    qsizetype keptTail() const { return keptTail_; }
    void setKeptTail(qsizetype characters);

    // The line's rectangle: as high as one line of the font, but never
    // higher than the label, and centred in it.
    QRectF textRect() const;
    // The text as drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor color_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    Qt::TextElideMode elideMode_ = Qt::ElideRight;
    qsizetype keptTail_ = 0;
};
