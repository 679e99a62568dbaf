#pragma once
// The branded single-line input: white, rounded, a 1 px border whose colour
// tells rest, focus and error, and its text inside a padding (12 by 11 at
// creation). Main thread only.
#include <QColor>
#include <QLineEdit>
#include <QSize>

class ZoruzoTextField final : public QLineEdit {
    Q_OBJECT

public:
    explicit ZoruzoTextField(QWidget* parent = nullptr);

    bool showsErrorBorder() const { return showsErrorBorder_; }
    // Danger when set, the rest colour when cleared, whatever the focus.
    void setShowsErrorBorder(bool shows);
    QColor borderColor() const { return borderColor_; }

    // Horizontal padding on each side (width) and vertical (height).
    QSize inset() const { return inset_; }
    void setInset(const QSize& inset);

    // The placeholder as the field draws it at its current width: whole,
    // or cut at its tail with "…" where it does not fit.
    QString shownPlaceholder() const;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshBorder(bool focused);

    bool showsErrorBorder_ = false;
    QColor borderColor_;
    QSize inset_{12, 11};
};
