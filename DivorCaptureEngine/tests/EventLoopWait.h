#pragma once
// Runs the main thread's events until a condition holds. The recorder posts
// its reports to the main thread, so a test waits on them here; the bound only
// turns a broken component into a failure instead of a hang.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

// The wait sleeps until an event comes, so that it leaves the processors to
// the threads it waits on (a loop that only turned the events would take a
// processor of its own, and on a busy machine the time of the code under
// test). A short timer wakes it also for a condition that changes without an
// event on this thread.
inline bool waitFor(const std::function<bool()>& done, int timeoutMilliseconds = 60000) {
    QElapsedTimer timer;
    timer.start();
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (timer.elapsed() > timeoutMilliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
