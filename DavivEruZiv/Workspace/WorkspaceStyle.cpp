/*
 * Sizes and colours the views of the workspace. pin() puts a view into a container and leaves an
 * event filter behind that copies the container's size to the view on each resize. The two styling
 * functions read the palette when called, so a later colour change needs another call.
 */
#include "DavivEruZiv/Workspace/WorkspaceStyle.h"

#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/Palette.h"

namespace WorkspaceStyle {
namespace {

// Keeps one view as large as its container. A layout would also hand the
// container the view's minimum size, which hand-laid pages must not get.
class EdgePin final : public QObject {
public:
    // The view owns its pin, so both go together. The container's present size is applied here,
    // since the filter hears of later resizes only.
    EdgePin(QWidget* view, QWidget* container) : QObject(view), view_(view) {
        container->installEventFilter(this);
        view->setGeometry(container->rect());
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The parent check silences the pin once the view has moved to another container.
        if (event->type() == QEvent::Resize && view_ && view_->parentWidget() == watched) {
            view_->setGeometry(static_cast<QWidget*>(watched)->rect());
        }
        // False lets the container handle its own resize as well.
        return false;
    }

private:
    QPointer<QWidget> view_;
};

}  // namespace

void pin(QWidget* view, QWidget* container) {
    view->setParent(container);
    new EdgePin(view, container);
    // Qt hides a widget when its parent changes, so it must be shown again.
    view->show();
}

void section(FlippedView* view, bool highlighted) {
    QColor border = Palette::line();
    if (highlighted) {
        border = Palette::blue();
        border.setAlphaF(0.25f);
    }
    view->setCornerRadius(12);
    view->setBorder(1, border);
    view->setBackgroundColor(Palette::card());
}

void slimScrollBar(QScrollBar* bar) {
    QColor handle = Palette::sub();
    handle.setAlphaF(0.35f);
    // HexArgb keeps the alpha in the colour's name: 0.35 of 255 is about 89, so the handle colour
    // starts with #59.
    bar->setStyleSheet(
        QString("QScrollBar:vertical { width: 10px; margin: 0; background: transparent; border: none; }"
                "QScrollBar::handle:vertical { min-height: 24px; margin: 2px; border-radius: 3px; background: %1; }"
                "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
                "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(handle.name(QColor::HexArgb)));
}

}  // namespace WorkspaceStyle
