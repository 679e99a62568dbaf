#pragma once
// Runs the main thread's events until a condition holds. The recorder posts
// its reports to the main thread, so a test waits on them here; the bound only
// turns a broken component into a failure instead of a hang.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <functional>

inline bool waitFor(const std::function<bool()>& done, int timeoutMilliseconds = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMilliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}
