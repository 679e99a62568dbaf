#include "DavivEruZiv/Coordination/WorkspaceQuitDependencies.h"

#include <utility>

#include <QMessageBox>
#include <QUuid>

#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Services/UploadWaiting.h"
#include "DavivEruZiv/Windows/ApplicationFeedback.h"
#include "DavivEruZiv/Windows/PendingQuitAlert.h"

namespace WorkspaceQuitDependencies {

QuitPolicyCoordinator::Dependencies make(QPointer<TaskCaptureCoordinator> tasks, QPointer<UploadCoordinator> uploads,
                                         bool notifies, std::function<void()> terminate) {
    QuitPolicyCoordinator::Dependencies made;
    made.waiting = [uploads] {
        if (!uploads) return WaitingUploads{};
        bool events = true;
        try {
            events = !uploads->pendingEvents().empty();
        } catch (...) {
            // An outbox that cannot be read may hold what was never sent.
        }
        return UploadWaiting::of(uploads->snapshot(), events);
    };
    made.ask = [tasks](const WaitingUploads& waiting, std::function<void(PendingUploadQuitChoice)> answer) {
        // Without a workspace on screen (the identity page, say) the question
        // comes as an alert of its own, so that a quit never waits for an
        // answer nobody can give.
        if (tasks && tasks->workspace()) {
            // The upload card beside the question reads the folder again
            // first, as the question did: drawn before the folder became
            // unreadable, it would go on saying that nothing waits.
            tasks->uploadChanged();
            tasks->workspace()->showPendingQuitAlert(waiting, std::move(answer));
        } else {
            ApplicationFeedback::askQuit(waiting, std::move(answer));
        }
    };
    // Either form of the question is the one on screen: the workspace's
    // sheet and the alert of its own are configured alike.
    made.retell = [](const WaitingUploads& waiting) {
        if (QMessageBox* question = PendingQuitAlert::onScreen()) PendingQuitAlert::retell(*question, waiting);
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
