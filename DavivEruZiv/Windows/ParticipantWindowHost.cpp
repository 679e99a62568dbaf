#include "DavivEruZiv/Windows/ParticipantWindowHost.h"

#include <utility>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>

#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/ParticipantWindowSizing.h"

namespace {

std::optional<QSize> visibleSize(const QScreen* screen) {
    if (!screen) return std::nullopt;
    return screen->availableGeometry().size();
}

}  // namespace

// Asks the host before closing; an allowed close hides the window, which
// is never deleted on close.
class ParticipantWindowHost::Window final : public QMainWindow {
public:
    explicit Window(ParticipantWindowHost& host) : host_(host) {}

protected:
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
      canvas_(new Canvas(*this)),
      workspaceContentSize_(
          ParticipantWindowSizing::workspaceContentSize(visibleSize(QGuiApplication::primaryScreen()))) {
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
    // The window follows the canvas, which only the host sizes.
    window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
    setCanvasSize(workspaceContentSize_);
}

ParticipantWindowHost::~ParticipantWindowHost() {
    // Pages belong to their controllers, which may outlive the window.
    if (currentPage_ && currentPage_->parentWidget() == canvas_) {
        currentPage_->hide();
        currentPage_->setParent(nullptr);
    }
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
        const QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
        target = ParticipantWindowSizing::pageContentSize(placement.size, visibleSize(screen));
        if (canvas_->size() == target) {
            windowClass_ = placement.kind;
            return;
        }
    }
    setCanvasSize(target);
    if (hasBeenShown_) centre();
    windowClass_ = placement.kind;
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

void ParticipantWindowHost::centre() {
    const QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
}
