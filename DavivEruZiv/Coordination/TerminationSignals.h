#pragma once
// The process's signals. SIGINT and SIGTERM as events of the GUI thread, so
// that Ctrl+C in a terminal
// or the session's SIGTERM ends a run through the program's own quit path,
// never through the signal's default action. A handler counts each signal on
// an eventfd that the watcher reads on the GUI thread. None of the program's
// own threads holds the signals back, so no child started from them inherits
// a blocked mask, whichever library forks it and whatever mask that library
// restores before it executes. GLib's own `gmain` thread in the participant
// application does block every signal; the kernel hands a signal to a thread
// that does not, so delivery is unaffected.
#include <chrono>
#include <functional>

#include <QObject>

class TerminationSignals final : public QObject {
public:
    // From now on SIGINT and SIGTERM no longer take their default action: each
    // is counted for the watcher, even before one exists, so a signal that
    // comes before the GUI is up is answered once it is. Any thread; calling
    // it again installs the handler again. A child started from the process
    // gets the default action back when it executes a program.
    static void intercept();

    // From now on the second signal counted also ends the process by itself
    // once `grace` has passed, with _exit and status 128 + that signal's
    // number (143 for SIGTERM, 130 for SIGINT), whatever the program's
    // threads are blocked on: the orderly end it asked for may wait on a
    // worker that never returns, or on a standard output nobody reads (the
    // lines left at the end wait for a reader that stopped for a while). The
    // process leaves the usual way when the orderly end finishes first. Its
    // line saying so gets half a second to reach a reader. Any thread; only
    // the first call counts.
    static void endProcessAfterSecondSignal(std::chrono::milliseconds grace);

    // From now on a signal whose default course ends the process with a
    // fault (SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) first
    // has the last words written to the real standard error (Log::
    // writeLastWords): what glibc, libstdc++ or a library wrote to fds 1 and
    // 2 just before an abort or a fault, which would otherwise die with the
    // log's pipe. Then what handled the signal before (a sanitizer's report
    // of the fault) has it, and the signal takes its default course. A
    // fault of another thread meanwhile waits for that end. The
    // error-report client's crash handler, installed later in its place,
    // writes them after its record. A signal ignored at the time is left so. Any thread;
    // before the log holds the descriptors; only the first call counts.
    static void keepLastWords();

    // From now on a standard output (or any pipe or socket) whose reader went
    // away, a closed terminal or an ended `tee`, fails the write with EPIPE
    // and the program goes on: SIGPIPE is handled by doing nothing. Handled,
    // not ignored, so that a program the process executes gets SIGPIPE's
    // default action back. Any thread.
    static void outliveClosedOutput();

    // From now on a closed terminal costs nothing: its hangup (SIGHUP) is
    // handled by doing nothing, the program goes on, and the lines written
    // to the terminal after it fail (EIO) and are counted as the log counts
    // any output error. A recording under way finishes as it would have.
    // Handled, not ignored, so that a program the process executes gets the
    // default action back; a hangup ignored at the time (`nohup`) is left
    // so, for the programs the process executes too. Any thread.
    static void outliveClosedTerminal();

    // From now on a file at its size limit (`ulimit -f`) fails the write
    // with EFBIG, as a full disk does, instead of ending the process:
    // SIGXFSZ is handled by doing nothing, as the closed terminal's hangup
    // is. Any thread.
    static void outliveFileSizeLimit();

    // `received` runs on the GUI thread once for every signal counted. Without
    // an eventfd nothing is watched (logged once by intercept()): the signals
    // then do nothing rather than kill the program mid-recording.
    explicit TerminationSignals(std::function<void()> received, QObject* parent = nullptr);
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void readAll();

    std::function<void()> received_;
    int counter_ = -1;
};
