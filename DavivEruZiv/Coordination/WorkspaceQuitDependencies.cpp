#include "DavivEruZiv/Coordination/WorkspaceQuitDependencies.h"

#include <utility>

#include <QMessageBox>
#include <QUuid>

#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Windows/ApplicationFeedback.h"
#include "DavivEruZiv/Windows/PendingQuitAlert.h"

namespace WorkspaceQuitDependencies {

QuitPolicyCoordinator::Dependencies make(QPointer<TaskCaptureCoordinator> tasks, QPointer<UploadCoordinator> uploads,
                                         bool notifies, std::function<void()> terminate) {
    QuitPolicyCoordinator::Dependencies made;
    made.pendingCount = [uploads]() -> long long {
        if (!uploads) return 0;
        const std::optional<UploadQueueSnapshot> queue = uploads->snapshot().queue;
        return queue ? static_cast<long long>(queue->pendingCount()) : 0;
    };
    made.hasPendingEvents = [uploads] {
        if (!uploads) return false;
        try {
            return !uploads->pendingEvents().empty();
        } catch (...) {
            return true;
        }
    };
    made.ask = [tasks](long long count, std::function<void(PendingUploadQuitChoice)> answer) {
        // Without a workspace on screen (the identity page, say) the question
        // comes as an alert of its own, so that a quit never waits for an
        // answer nobody can give.
        if (tasks && tasks->workspace()) {
            tasks->workspace()->showPendingQuitAlert(count, std::move(answer));
        } else {
            ApplicationFeedback::askQuit(count, std::move(answer));
        }
    };
    // Either form of the question is the one on screen: the workspace's
    // sheet and the alert of its own are configured alike.
    made.retell = [](long long count) {
        if (QMessageBox* question = PendingQuitAlert::onScreen()) PendingQuitAlert::retell(*question, count);
    };
    made.withdraw = [] {
        if (QMessageBox* question = PendingQuitAlert::onScreen()) question->reject();
    };
    made.stopCamera = [tasks] {
        if (tasks) tasks->stopForExit();
    };
    made.cancelUpload = [uploads] {
        if (uploads) uploads->cancelActiveUpload();
    };
    made.showUploadOnly = [tasks, uploads, notifies] {
        if (notifies) ApplicationFeedback::requestCompletionNotification();
        if (tasks) tasks->showOverview();
        // Also where no overview can be shown (the identity page): the drain
        // check runs once the uploads settle, and only a start gets them there.
        if (uploads) uploads->start();
    };
    made.finishPreparation = [tasks] {
        if (tasks) tasks->finishPreparationForExit();
    };
    made.notifyComplete = [notifies] {
        if (notifies) ApplicationFeedback::notifyUploadComplete();
    };
    made.notifyWaiting = [notifies] {
        if (!notifies) return;
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        LocalNotificationCenter::current().add(LocalNotification{"divor-upload-waiting-" + uuid.toStdString(),
                                                                 Copy::Completion::quitWithUploadsWaitingTitle(),
                                                                 Copy::Completion::quitWithUploadsWaitingBody()});
    };
    made.terminate = std::move(terminate);
    made.captureBusy = [] { ApplicationFeedback::captureMustFinish(); };
    return made;
}

}  // namespace WorkspaceQuitDependencies
