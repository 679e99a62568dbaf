#include "DavivEruZiv/Windows/ParticipantWindowHost.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QPalette>
#include <QProxyStyle>
#include <QScreen>
#include <QWindow>

#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/FocusedButtonKeys.h"
#include "DavivEruZiv/Windows/KeyboardHandBack.h"
#include "DavivEruZiv/Windows/ParticipantWindowSizing.h"

namespace {

std::optional<QSize> visibleSize(const QScreen* screen) {
    if (!screen) return std::nullopt;
    return screen->availableGeometry().size();
}

QSize marginsSize(const QMargins& margins) {
    return {margins.left() + margins.right(), margins.top() + margins.bottom()};
}

}  // namespace

// Asks the host before closing; an allowed close hides the window, which
// is never deleted on close.
class ParticipantWindowHost::Window final : public QMainWindow {
public:
    explicit Window(ParticipantWindowHost& host) : host_(host) {}

protected:
    // The menu bar grows when its titles change language: the canvas gives
    // way so the window stays on its screen.
    void resizeEvent(QResizeEvent* event) override {
        QMainWindow::resizeEvent(event);
        host_.keepOnScreen();
    }
    // A window manager's frame becomes known once it has placed the window.
    void moveEvent(QMoveEvent* event) override {
        QMainWindow::moveEvent(event);
        host_.keepOnScreen();
    }

    void closeEvent(QCloseEvent* event) override {
        if (!host_.windowShouldClose()) {
            event->ignore();
            return;
        }
        QMainWindow::closeEvent(event);
    }

private:
    ParticipantWindowHost& host_;
};

// Han titles lay out taller than Latin ones in the bar's font (the fallback
// face's lines are higher), though their glyphs fit a Latin line: a bar that
// followed its titles would change the window's height with every switch of
// language. Every title takes the height of a line of the bar's own font,
// which the smallest screen's workspace is laid out for.
class ParticipantWindowHost::MenuBarItems final : public QProxyStyle {
public:
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget) const override {
        if (type != CT_MenuBarItem || widget == nullptr) {
            return QProxyStyle::sizeFromContents(type, option, contents, widget);
        }
        const QSize line(contents.width(), widget->fontMetrics().height());
        return QProxyStyle::sizeFromContents(type, option, line, widget);
    }
};

// Keeps the current page placed whenever its own size changes.
class ParticipantWindowHost::Canvas final : public FlippedView {
public:
    explicit Canvas(ParticipantWindowHost& host) : host_(host) {}

protected:
    void resizeEvent(QResizeEvent* event) override {
        FlippedView::resizeEvent(event);
        host_.placeCurrentPage();
    }

private:
    ParticipantWindowHost& host_;
};

ParticipantWindowHost::ParticipantWindowHost()
    : window_(std::make_unique<Window>(*this)),
      canvas_(new Canvas(*this)) {
    window_->setObjectName("participant-window");
    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                            Qt::WindowMinimizeButtonHint);
    QPalette colours = Palette::light();
    colours.setColor(QPalette::Window, Qt::white);
    window_->setPalette(colours);
    window_->setAutoFillBackground(true);

    canvas_->setObjectName("participant-canvas");
    canvas_->setBackgroundColor(Palette::surface());
    window_->setCentralWidget(canvas_);
    ApplicationMenus::installStandardEditing(*window_);
    keepMenuBarHeightInEveryLanguage();
    // The keyboard's rules for every page and every alert of the window.
    new FocusedButtonKeys(*window_);
    new KeyboardHandBack(*window_);
    // The window follows the canvas, which only the host sizes.
    window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
    workspaceContentSize_ =
        ParticipantWindowSizing::workspaceContentSize(visibleSize(QGuiApplication::primaryScreen()), chrome());
    setCanvasSize(workspaceContentSize_);
}

ParticipantWindowHost::~ParticipantWindowHost() {
    // Pages belong to their controllers, which may outlive the window.
    if (currentPage_ && currentPage_->parentWidget() == canvas_) {
        currentPage_->hide();
        currentPage_->setParent(nullptr);
    }
}

void ParticipantWindowHost::keepMenuBarHeightInEveryLanguage() {
    QMenuBar* bar = window_->menuBar();
    auto* style = new MenuBarItems;
    style->setParent(bar);
    bar->setStyle(style);
}

QMainWindow* ParticipantWindowHost::window() const { return window_.get(); }

void ParticipantWindowHost::present(QWidget* page, const QString& title, const Placement& placement,
                                    CloseHandler onClose) {
    if (!page) return;
    if (page != currentPage_) {
        for (QWidget* child : canvas_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            child->hide();
            child->setParent(nullptr);
        }
        page->setParent(canvas_);
        page->show();
        currentPage_ = page;
        currentPlacement_.reset();
    }
    window_->setWindowTitle(title);
    onClose_ = std::move(onClose);
    layout(page, placement);
    if (!hasBeenShown_) {
        centre();
        hasBeenShown_ = true;
    }
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
    keepActiveThroughTheSwap();
}

void ParticipantWindowHost::keepActiveThroughTheSwap() {
    // A page that ends hides the window, and the widgets drop it as the
    // active window at once; the window system's loss of the keyboard is
    // only acted on after a grace period. Shown again within it, the window
    // gets the keyboard back, but as a focus that never left, so no
    // activation follows: keys arrive and no focus is drawn. Only a window
    // that still holds the keyboard is marked active again.
    if (QGuiApplication::focusWindow() == window_->windowHandle() && QApplication::activeWindow() != window_.get()) {
        QApplication::setActiveWindow(window_.get());
    }
}

void ParticipantWindowHost::layout(QWidget* page, const Placement& placement) {
    if (!page || page != currentPage_) return;
    sizeWindow(placement);
    currentPlacement_ = placement;
    placeCurrentPage();
}

void ParticipantWindowHost::placeCurrentPage() {
    if (!currentPage_ || !currentPlacement_) return;
    if (currentPlacement_->kind == Placement::Kind::workspace) {
        currentPage_->setGeometry(canvas_->rect());
    } else {
        currentPage_->setGeometry(ParticipantWindowSizing::pageFrame(currentPlacement_->size, canvas_->size()));
    }
}

void ParticipantWindowHost::sizeWindow(const Placement& placement) {
    using Kind = Placement::Kind;
    if (placement.kind != Kind::workspace && windowClass_ == Kind::workspace) {
        workspaceFrame_ = Frame{window_->pos(), canvas_->size()};
    }
    QSize target;
    if (placement.kind == Kind::workspace) {
        if (windowClass_ == Kind::workspace) return;
        if (workspaceFrame_) {
            setCanvasSize(workspaceFrame_->canvasSize);
            window_->move(workspaceFrame_->position);
            windowClass_ = Kind::workspace;
            return;
        }
        target = workspaceContentSize_;
    } else {
        target = ParticipantWindowSizing::pageContentSize(placement.size, visibleSize(screen()), chrome());
        if (canvas_->size() == target) {
            windowClass_ = placement.kind;
            return;
        }
    }
    setCanvasSize(target);
    windowClass_ = placement.kind;
    keepOnScreen();
    if (hasBeenShown_) centre();
}

void ParticipantWindowHost::setCanvasSize(const QSize& size) {
    canvas_->setFixedSize(size);
    window_->layout()->activate();
}

void ParticipantWindowHost::bringToFront() {
    window_->layout()->activate();
    if (!hasBeenShown_) {
        centre();
        hasBeenShown_ = true;
    }
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void ParticipantWindowHost::dismiss(QWidget* page) {
    if (!page || page != currentPage_) return;
    window_->hide();
    onClose_ = nullptr;
}

bool ParticipantWindowHost::windowShouldClose() {
    if (!onClose_) return true;
    // The handler may replace itself (a page presenting again), so it runs
    // from a copy.
    const CloseHandler handler = onClose_;
    return handler();
}

void ParticipantWindowHost::setOnQuit(std::function<void()> onQuit) {
    ApplicationMenus::installQuit(*window_->menuBar(), std::move(onQuit));
}

const QScreen* ParticipantWindowHost::screen() const {
    return window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
}

QSize ParticipantWindowHost::chrome() const {
    // The menu bar is all the window holds beside the canvas; asked
    // directly, it is right before the window has been laid out as well.
    const QMenuBar* bar = window_->menuBar();
    const int barHeight = bar->isHidden() ? 0 : std::max(bar->heightForWidth(canvas_->width()), bar->sizeHint().height());
    QSize around(0, barHeight);
    if (const QWindow* handle = window_->windowHandle()) around += marginsSize(handle->frameMargins());
    return around;
}

void ParticipantWindowHost::keepOnScreen() {
    const std::optional<QSize> visible = visibleSize(screen());
    if (!visible || keepingOnScreen_) return;
    // Never below what the smallest fitted screen leaves the canvas.
    const QSize room = visible->expandedTo(ParticipantWindowSizing::smallestFittedScreen) - chrome();
    const QSize fitted = canvas_->size().boundedTo(room);
    if (fitted == canvas_->size()) return;
    keepingOnScreen_ = true;
    setCanvasSize(fitted);
    if (windowClass_ == Placement::Kind::workspace) workspaceContentSize_ = fitted;
    keepingOnScreen_ = false;
    if (window_->isVisible()) centre();
}

void ParticipantWindowHost::centre() {
    const QScreen* shownOn = screen();
    if (!shownOn) return;
    const QRect available = shownOn->availableGeometry();
    QRect frame = window_->frameGeometry();
    frame.moveCenter(available.center());
    // A window taller or wider than the screen keeps its title and menu bar
    // on it, losing its far edge rather than its top.
    frame.moveTopLeft({std::max(frame.left(), available.left()), std::max(frame.top(), available.top())});
    window_->move(frame.topLeft());
}
