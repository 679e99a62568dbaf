#pragma once
// SIGINT and SIGTERM as events of the GUI thread. They are held back in
// every thread (block() on the main thread before any other thread exists)
// and read from a signalfd, so that Ctrl+C in a terminal or the session's
// SIGTERM ends a run through the program's own quit path, never through the
// signal's default action. A child forked from any thread gets them back
// unblocked (the bus libraries fork to start a daemon); one started by
// posix_spawn or a raw clone (QProcess) keeps the mask of the thread that
// started it, so the program starts none that way.
#include <functional>

#include <QObject>

#include "DivorMacCore/Foundation/FileDescriptor.h"

class TerminationSignals final : public QObject {
public:
    // Holds SIGINT and SIGTERM back in the calling thread and every thread
    // it starts later, and from the first call on unblocks them in every
    // child forked from the process.
    static void block();

    // `received` runs on the GUI thread once for every signal that arrives.
    // Without a signalfd nothing is watched (logged once): the signals then
    // stay blocked rather than kill the program mid-recording.
    explicit TerminationSignals(std::function<void()> received, QObject* parent = nullptr);
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void readAll();

    std::function<void()> received_;
    FileDescriptor descriptor_;
};
