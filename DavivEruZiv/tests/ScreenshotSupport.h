#pragma once
// What screenshot tests share: they start their own Xvfb, run this test
// program again there with a role variable set, wait for the window system
// by its events, and write build/screenshots/<name>.png.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "DivorMacCore/tests/ChildTestRun.h"

namespace ScreenshotSupport {

inline std::filesystem::path folder() { return std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots"; }

// Runs the event loop until `target` has handled an event of `type`; a
// bound only turns a broken server into a failure instead of a hang.
inline bool waitForEvent(QObject* target, QEvent::Type type) {
    class Filter final : public QObject {
    public:
        Filter(QEvent::Type awaited, QEventLoop& loop) : awaited_(awaited), loop_(loop) {}
        bool eventFilter(QObject*, QEvent* event) override {
            // Quit after the target has handled it, not before.
            if (event->type() == awaited_) QMetaObject::invokeMethod(&loop_, &QEventLoop::quit, Qt::QueuedConnection);
            return false;
        }

    private:
        QEvent::Type awaited_;
        QEventLoop& loop_;
    };
    QEventLoop loop;
    Filter filter(type, loop);
    target->installEventFilter(&filter);
    bool timedOut = false;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    bound.start(20000);
    loop.exec();
    target->removeEventFilter(&filter);
    return !timedOut;
}

// Runs this test program again on the given display with `role` set,
// limited to `testName`; its exit status, or -1.
inline int runSelfOnDisplay(const std::string& display, const std::string& testName, const char* role) {
    const int status = runTestInChild(
        testName, {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"LANG", "C.UTF-8"}, {role, "1"}});
    // Screenshot children do not report reaching their end; their exit status says it.
    return status == -2 ? 0 : status;
}

}  // namespace ScreenshotSupport
