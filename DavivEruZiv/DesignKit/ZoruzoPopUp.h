#pragma once
// The kit's drop-down. A participant's answer changes only when they choose:
// a click, or keys once it holds focus. The mouse wheel over it never
// changes the answer and never gives it focus; the wheel goes on to the
// scrolling column behind it. Main thread only.
#include <QComboBox>

class ZoruzoPopUp final : public QComboBox {
    Q_OBJECT

public:
    explicit ZoruzoPopUp(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};
