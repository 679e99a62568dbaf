#pragma once
// A ring inside the edge of a control that paints no focus of its own (a
// scroll area without a frame), shown while that control has the keyboard
// focus, so that Tab never lands where nothing shows it. It lies over the
// control, follows its size and lets every mouse event through. Main thread
// only.
#include <QWidget>

class FocusRingOverlay final : public QWidget {
public:
    // Lives as a child of `target`, and dies with it.
    explicit FocusRingOverlay(QWidget* target);

    static constexpr double ringWidth = 2;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* target_;
};
