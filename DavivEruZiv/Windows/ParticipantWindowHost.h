#pragma once
// The one window of the participant application. Every participant page
// (identity, consent, task workspace) is a plain view shown in its canvas,
// one at a time; switching pages never opens a second window. The host sizes
// the window for the kind of page, keeps the workspace's frame while another
// page is shown, and turns the close button into a question to the page.
// The window has a fixed size and only close and minimise buttons; an
// allowed close only hides it. Pages belong to their controllers: the host
// parents the current page to its canvas and lets a replaced page go without
// deleting it. Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QString>

class QMainWindow;
class QScreen;
class QWidget;

class ParticipantWindowHost final {
public:
    // How a page is placed. A card page (`compact`, `document`) carries its own
    // size and sits centred; the workspace fills the canvas.
    struct Placement {
        enum class Kind { compact, document, workspace };
        Kind kind = Kind::workspace;
        QSizeF size;

        static Placement compact(const QSizeF& size) { return {Kind::compact, size}; }
        static Placement document(const QSizeF& size) { return {Kind::document, size}; }
        static Placement workspace() { return {Kind::workspace, {}}; }
    };

    // Answers whether the window may close.
    using CloseHandler = std::function<bool()>;

    // Builds the window (not shown yet) with the workspace's size.
    ParticipantWindowHost();
    ~ParticipantWindowHost();
    ParticipantWindowHost(const ParticipantWindowHost&) = delete;
    ParticipantWindowHost& operator=(const ParticipantWindowHost&) = delete;

    // Pages attach alerts to it and move the keyboard focus in it.
    QMainWindow* window() const;

    // Shows `page` (again) with the title, placement and close handler, and
    // brings the window to the front.
    void present(QWidget* page, const QString& title, const Placement& placement, CloseHandler onClose);
    // Re-places the current page and re-sizes the window; ignored for any
    // other page.
    void layout(QWidget* page, const Placement& placement);
    // Hides the window and drops the close handler when `page` is current;
    // the page stays, so presenting it again only shows the window.
    void dismiss(QWidget* page);
    void bringToFront();
    // The current page's answer, or true before any page gave a handler.
    bool windowShouldClose();
    // The menu bar's Quit command (Ctrl+Q), added on the first call; it asks
    // the application, never the page, whether to quit.
    void setOnQuit(std::function<void()> onQuit);

private:
    class Window;
    class Canvas;
    class MenuBarItems;

    // The menu bar as tall in every language.
    void keepMenuBarHeightInEveryLanguage();
    void sizeWindow(const Placement& placement);
    void setCanvasSize(const QSize& size);
    void placeCurrentPage();
    void centre();
    // Marks the window active again where it kept the keyboard while hidden.
    void keepActiveThroughTheSwap();
    // The screen the window is on, or the main one before it is shown.
    const QScreen* screen() const;
    // The window's size beyond its canvas: the menu bar, and the frame once
    // the window system has given it one.
    QSize chrome() const;
    // Shrinks the canvas when the whole window no longer fits its screen's
    // visible area.
    void keepOnScreen();

    std::unique_ptr<Window> window_;
    Canvas* canvas_;
    QPointer<QWidget> currentPage_;
    std::optional<Placement> currentPlacement_;
    CloseHandler onClose_;
    bool hasBeenShown_ = false;
    bool keepingOnScreen_ = false;
    QSize workspaceContentSize_;
    std::optional<Placement::Kind> windowClass_;
    // The workspace's window position and canvas size, kept while another
    // page is shown.
    struct Frame {
        QPoint position;
        QSize canvasSize;
    };
    std::optional<Frame> workspaceFrame_;
};
