#pragma once
// The application of the workspace preview: the interface language, the
// participant window's Edit and File menus, the update manager of the
// installed program (with the workspace's update control following it), and
// one preview coordinator for the state the command line named. Quitting
// goes the participant application's one way: the Quit command, closing the
// workspace, "Quit Now", SIGTERM and SIGINT all end in ApplicationTermination,
// which asks the workflow's quit policy and stops the preview before the
// event loop ends with status 0. GUI thread only.
#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "DavivEruZiv/Coordination/ApplicationTermination.h"
#include "DavivEruZiv/Preview/WorkspacePreviewCoordinator.h"
#include "DavivEruZiv/Services/DivorUpdateManager.h"
#include "DavivEruZiv/Services/UpdaterDriving.h"

class WorkspacePreviewAppDelegate final : public QObject {
public:
    using Reply = ApplicationTermination::Reply;

    // `installed`: the program runs installed, where alone updates exist.
    // `updater` is the update manager's driver (the installed program's own
    // without one); `exitEventLoop` ends the event loop, as for
    // ApplicationTermination.
    WorkspacePreviewAppDelegate(std::string stateName, bool installed,
                                std::shared_ptr<UpdaterDriving> updater = nullptr,
                                std::function<void(int status)> exitEventLoop = &QCoreApplication::exit);
    ~WorkspacePreviewAppDelegate() override;

    WorkspacePreviewAppDelegate(const WorkspacePreviewAppDelegate&) = delete;
    WorkspacePreviewAppDelegate& operator=(const WorkspacePreviewAppDelegate&) = delete;

    // Takes the quit decision away from Qt and launches on the first turn of
    // the event loop. Call it once, with the application made.
    void install();

    void applicationDidFinishLaunching();
    // Now without a coordinator; otherwise the workflow's quit policy.
    Reply applicationShouldTerminate();
    void applicationWillTerminate();

    const std::string& stateName() const { return stateName_; }
    WorkspacePreviewCoordinator* coordinator() const { return coordinator_.get(); }
    DivorUpdateManager* updateManager() const { return updateManager_.get(); }
    ApplicationTermination& termination() { return termination_; }

private:
    void forcedQuit();

    const std::string stateName_;
    const bool installed_;
    std::shared_ptr<UpdaterDriving> updater_;
    // The update gate reads the coordinator: made before it, gone after it.
    std::unique_ptr<DivorUpdateManager> updateManager_;
    std::unique_ptr<WorkspacePreviewCoordinator> coordinator_;
    ApplicationTermination termination_;
};
