#include "DavivEruZiv/Preview/WorkspacePreviewAppDelegate.h"

#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <utility>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"

WorkspacePreviewAppDelegate::WorkspacePreviewAppDelegate(std::string stateName, bool installed,
                                                         std::shared_ptr<UpdaterDriving> updater,
                                                         std::function<void(int status)> exitEventLoop)
    : stateName_(std::move(stateName)),
      installed_(installed),
      updater_(std::move(updater)),
      termination_(
          ApplicationTermination::Handlers{
              [this] { return applicationShouldTerminate(); },
              [this] { applicationWillTerminate(); },
              [this] { forcedQuit(); },
              // The preview waits for nothing on its way out.
              {},
          },
          std::move(exitEventLoop)) {}

WorkspacePreviewAppDelegate::~WorkspacePreviewAppDelegate() {
    coordinator_.reset();
    // Windows the preview retired on its last turn wait in posted work; they
    // go now, while the application exists. Left to the application's own
    // end, they would be destroyed under its event-queue lock and wait on
    // that lock for ever.
    QCoreApplication::sendPostedEvents();
}

void WorkspacePreviewAppDelegate::install() {
    termination_.install();
    QTimer::singleShot(0, this, [this] { applicationDidFinishLaunching(); });
}

void WorkspacePreviewAppDelegate::applicationDidFinishLaunching() {
    Copy::chooseLanguageIfUnset(QSettings());

    const QPointer<WorkspacePreviewAppDelegate> self(this);
    if (installed_) {
        updateManager_ = std::make_unique<DivorUpdateManager>(
            [self] { return self && self->coordinator_ && self->coordinator_->mayCheckUpdates(); }, nullptr,
            updater_);
    }

    WorkspacePreviewCoordinator::Options options;
    options.onCheckForUpdates = [self] {
        // On a later turn: the workspace's click handler returns first.
        QTimer::singleShot(0, [self] {
            if (self && self->updateManager_) self->updateManager_->checkForUpdates();
        });
    };
    options.showsUpdateControl = updateManager_ != nullptr;
    options.onQuit = [self] {
        if (self) self->termination_.request();
    };
    coordinator_ = std::make_unique<WorkspacePreviewCoordinator>(stateName_, std::move(options));

    // The menus belong to the participant window, the preview's only one.
    QMainWindow& window = *coordinator_->windowHost()->window();
    ApplicationMenus::installStandardEditing(window);
    coordinator_->windowHost()->setOnQuit([self] {
        if (self) self->termination_.request();
    });

    coordinator_->start();

    QTimer::singleShot(0, this, [self] {
        if (self && self->updateManager_) self->updateManager_->startIfNeeded();
    });
}

WorkspacePreviewAppDelegate::Reply WorkspacePreviewAppDelegate::applicationShouldTerminate() {
    if (!coordinator_ || !coordinator_->workflow()) return Reply::now;
    return coordinator_->workflow()->quit().shouldTerminate();
}

void WorkspacePreviewAppDelegate::applicationWillTerminate() {
    if (coordinator_) coordinator_->stop();
}

void WorkspacePreviewAppDelegate::forcedQuit() {
    // Asks nobody: the lifecycle quits at once, and the quit policy then
    // lets the application go.
    if (coordinator_) {
        try {
            coordinator_->lifecycle().apply(LifecycleEvent::quit(SessionQuitMode::immediately));
        } catch (const InvalidLifecycleTransition&) {
            // Logged by the lifecycle; the request below still ends the run.
        }
    }
    termination_.request();
}
