#pragma once
// The branded push button in three kinds. It paints its own fill and title
// (no bezel, no border) and, while it has the keyboard focus, a ring inside
// its edge: white on the primary's blue fill, blue on the others, so that
// the participant sees what Space would press. Title and fill are drawn at alpha
// 1.0 while enabled and 0.4 while disabled, and every change of title or
// enabled state restyles it at once. The title is plain text, centred and
// cut at its tail; "&" is shown as itself. Main thread only.
#include <optional>

#include <QColor>
#include <QFont>
#include <QPushButton>
#include <QString>

class ZoruzoButton final : public QPushButton {
    Q_OBJECT

public:
    enum class Kind { primary, secondary, ghost };

    // The room a title keeps from either end of the button; buttons of
    // other kinds sized for their titles keep it too.
    static constexpr int titleInset = 8;
    // The focus ring's stroke.
    static constexpr double focusRingWidth = 2;

    ZoruzoButton(const QString& title, Kind kind, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    QString title() const { return title_; }
    void setTitle(const QString& title);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);

    // The look of the last restyle: what is painted.
    QColor titleColor() const { return titleColor_; }
    std::optional<QColor> fillColor() const { return fill_; }
    QFont titleFont() const { return titleFont_; }
    // The title as drawn at the current width.
    QString shownTitle() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    Kind kind_;
    QString title_;
    double cornerRadius_;
    QColor titleColor_;
    std::optional<QColor> fill_;
    QFont titleFont_;
};
