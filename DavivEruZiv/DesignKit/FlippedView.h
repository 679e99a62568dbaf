#pragma once
// The plain view of the kit. Qt widgets already grow y downwards from their
// top edge, so every plain view is a "flipped" one; frames given from the
// bottom go through BottomUpFrame. It also paints the look pages give their
// plain views: a fill, rounded corners and a border drawn inside the bounds.
// Main thread only.
#include <optional>

#include <QColor>
#include <QRectF>
#include <QWidget>

class FlippedView : public QWidget {
    Q_OBJECT

public:
    explicit FlippedView(QWidget* parent = nullptr);
    explicit FlippedView(const QRectF& frame, QWidget* parent = nullptr);

    std::optional<QColor> backgroundColor() const { return background_; }
    void setBackgroundColor(std::optional<QColor> color);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    double borderWidth() const { return borderWidth_; }
    QColor borderColor() const { return borderColor_; }
    void setBorder(double width, const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> background_;
    double cornerRadius_ = 0;
    double borderWidth_ = 0;
    QColor borderColor_;
};
