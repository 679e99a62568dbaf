#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QSettings>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/CommandLine/HeadlessCommands.h"
#include "DavivEruZiv/CommandLine/LibraryMessages.h"
#include "DavivEruZiv/Services/ProgramBundle.h"
#include "DavivEruZiv/Services/RequiredLibraries.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DavivEruZiv/CommandLine/UserStoreFolders.h"
#include "DavivEruZiv/CommandLine/WindowSystemConnection.h"
#include "DavivEruZiv/Coordination/AppDelegate.h"
#include "DavivEruZiv/Coordination/StandaloneCollectionDelegate.h"
#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Preview/WorkspacePreviewAppDelegate.h"
#include "DavivEruZiv/Services/PrivateSettingsFile.h"
#include "DavivEruZiv/Services/RunningCopyChannel.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DavivEruZiv/Services/UserInstanceLock.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"

namespace {

// Started with standard input, output or error closed, the next file the
// program opens (the X connection, a session file) would take that number,
// and log lines would be written into it: each gets /dev/null instead.
// Answers whether standard output was one of them: a command's result then
// still fails, as a write to a closed standard output does.
bool fillClosedStandardDescriptors() {
    bool outputClosed = false;
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        if (descriptor == STDOUT_FILENO) outputClosed = true;
        const int opened = ::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) ::close(opened);
    }
    return outputClosed;
}

// After a second SIGINT or SIGTERM the process ends by itself this much
// later, whatever holds it up: a participant's second Ctrl+C or a session's
// second SIGTERM always ends a window mode. A command ends at the first.
constexpr std::chrono::seconds secondSignalGrace{5};

// The settings file of a run that writes is made private before Qt touches
// it; a run that only reads keeps its settings in memory and creates nothing.
void prepareSettings(StartUp::Run run, const std::filesystem::path& settingsFolder) {
    if (StartUp::onlyReads(run)) {
        PrivateSettingsFile::keepInMemoryOnly();
    } else {
        try {
            PrivateSettingsFile::prepare(settingsFolder);
        } catch (const SettingsFileRefused& refusal) {
            PrivateSettingsFile::keepInMemoryOnly();
            Log::app("settings are kept for this run only: " + Log::escaped(refusal.what()));
        } catch (const std::exception& error) {
            // Settings still work as before; only their privacy could not be made sure of.
            Log::app("the settings file could not be made private: " + Log::escaped(error.what()));
        }
    }
    Copy::chooseLanguageIfUnset(QSettings());
}

// The one door to every window mode: the window system is checked, the
// signals are taken over and the window program with its light look is made
// here, once. `runDelegate` makes and installs the mode's delegate (with
// what lives beside it), runs the event loop and answers the exit code.
int runWindowMode(char** argv, const ProcessEnvironment::Environment& environment,
                  const std::function<int()>& runDelegate) {
    const WindowSystemConnection windowSystem(environment);
    if (!windowSystem.reachable()) throw RuntimeError(WindowSystemConnection::unreachableMessage);
    TerminationSignals::intercept();
    // A worker blocked where no cancellation reaches must not keep a
    // participant's second Ctrl+C or a session's second SIGTERM from ending
    // the program.
    TerminationSignals::endProcessAfterSecondSignal(secondSignalGrace);
    // Qt gets no options of its own: every argument was ours and checked.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    Palette::installLightAppearance(application);
    return runDelegate();
}

// The program's whole run; its answer is the exit status it chose.
int run(int argc, char** argv) {
    const bool outputClosedAtStart = fillClosedStandardDescriptors();
    // A closed terminal or an ended `tee` loses the lines after it, never the
    // run; a file at its size limit is a write error, as a full disk is.
    TerminationSignals::outliveClosedOutput();
    TerminationSignals::outliveClosedTerminal();
    TerminationSignals::outliveFileSizeLimit();
    // Lines reach standard output through the log's writer thread, the one
    // thread that waits on a reader; every library speaks there too, what it
    // writes to fds 1 and 2 itself included, and standard error stays silent
    // but for a result that could not be written and a dying process's last
    // words, which no death loses. At the end a reader that
    // reads gets every line, one that stopped holds the end for a while:
    // longer than the grace after a second signal, which then ends the
    // process as it says.
    LibraryMessages::routeToStandardOutput(std::chrono::seconds(10), outputClosedAtStart);
    try {
        const std::vector<std::string> argumentVector(argv, argv + argc);
        Arguments arguments =
            Arguments::parse(std::vector<std::string>(argumentVector.begin() + 1, argumentVector.end()));
        // The settings file (language, diagnostics) lives under these names.
        QCoreApplication::setOrganizationName("DavivEruZiv");
        QCoreApplication::setApplicationName("DavivEruZiv");

        const ProcessEnvironment::Environment environment = ProcessEnvironment::current();
        // One settings folder for Qt's file and the lock beside it, however
        // the program was started.
        const std::filesystem::path settingsFolder = UserInstanceLock::folder(environment);
        PrivateSettingsFile::placeIn(settingsFolder);

        // The one run decided before the bundle configuration, which it never
        // reads; every other is decided once that has filled in the arguments.
        if (StartUp::requestedRun(arguments) == StartUp::Run::workspacePreview) {
            prepareSettings(StartUp::Run::workspacePreview, settingsFolder);
            // The preview reads no bundle configuration and runs no command:
            // the participant interface against its in-memory back end only.
            return runWindowMode(argv, environment, [&arguments] {
                WorkspacePreviewAppDelegate delegate(*arguments.previewWorkspace,
                                                     ProgramBundle::current().isInstalled());
                delegate.install();
                QApplication::exec();
                return 0;
            });
        }

        const ProgramBundle bundle = ProgramBundle::current();
        StartUp::applyBundleConfiguration(
            arguments, argumentVector,
            {BundleRuntimeConfig::loadFromBundle(bundle, BundleRuntimeConfig::homeFolder(environment)),
             bundle.isInstalled(), BundleRuntimeConfig::defaultDataDirectory(environment)});
        const StartUp::Run run = StartUp::requestedRun(arguments);
        // Before any file of the user's, settings included, is touched.
        const StartUp::UserFilesClaim userFiles = StartUp::claimUserFiles(
            run, UserStoreFolders::of(run, arguments, UserStoreFolders::Facts::live(environment)));
        if (userFiles.refusal) {
            Log::app(*userFiles.refusal);
            // A start from a launcher has no terminal for the line: the
            // running copy shows itself instead.
            if (run == StartUp::Run::participantApplication) {
                RunningCopyChannel::askToComeForward(settingsFolder / UserInstanceLock::fileName);
            }
            return StartUp::refusedExitCode;
        }
        prepareSettings(run, settingsFolder);
        switch (run) {
            case StartUp::Run::fixtureSession:
            case StartUp::Run::onboarding:
            case StartUp::Run::launchSimulation:
            case StartUp::Run::resumingLaunchSimulation:
            case StartUp::Run::sessionUpload:
            case StartUp::Run::monitorListing:
            case StartUp::Run::cameraListing:
                return HeadlessCommands::runRequested(arguments).value_or(1);
            case StartUp::Run::workspacePreview:
            case StartUp::Run::planDescription:
            case StartUp::Run::standaloneRecorder:
            case StartUp::Run::participantApplication:
                break;
        }

        const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();
        if (plan.frames.empty()) throw RuntimeError("No target timeline generated.");
        if (run == StartUp::Run::planDescription) {
            return HeadlessCommands::describe(plan) ? 0 : 1;
        }
        // The participant application says it on its blocking page instead.
        if (run == StartUp::Run::standaloneRecorder) RequiredLibraries::require({.video = true});
        StartUp::printPlanSummary(arguments.config, plan);
        if (run == StartUp::Run::participantApplication) {
            return runWindowMode(argv, environment, [&] {
                AppDelegate delegate(arguments.config, plan, arguments.onboarding, bundle.isInstalled());
                delegate.install();
                const RunningCopyChannel channel(userFiles.lock->path(), [&delegate] { delegate.anotherStartAsked(); });
                return QApplication::exec();
            });
        }
        return runWindowMode(argv, environment, [&] {
            StandaloneCollectionDelegate delegate(arguments.config, plan);
            delegate.install();
            return QApplication::exec();
        });
    } catch (const std::exception& error) {
        Log::app(Log::escaped(error.what()));
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // Any other end, a library's own exit, says its cause on standard error.
    Log::endAsChosen();
    return status;
}
