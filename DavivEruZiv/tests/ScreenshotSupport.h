#pragma once
// What screenshot tests share: they start their own Xvfb, run this test
// program again there with a role variable set, wait for the window system
// by its events, and write build/screenshots/<name>.png.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

extern char** environ;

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
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment["DISPLAY"] = display;
    environment["QT_QPA_PLATFORM"] = "xcb";
    environment["LANG"] = "C.UTF-8";
    environment[role] = "1";
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> arguments{std::filesystem::read_symlink("/proc/self/exe").string(),
                                       "--gtest_filter=" + testName};
    std::vector<char*> argv;
    for (std::string& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ScreenshotSupport
