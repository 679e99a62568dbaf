#pragma once
// The quit rules' view of the task workspace and the uploads, bound the same
// way by the participant application and the workspace preview: what waits
// for upload by the one rule (`UploadWaiting`; an outbox that cannot be read
// counts as waiting events), the question on the workspace window or
// as an alert of its own when none is open, told the count anew or taken
// off the screen wherever it is, and the task side's exit steps.
// What differs between the two is handed in. Every closure holds the
// coordinators weakly and does nothing (or answers that nothing waits) once
// they are gone.
#include <functional>

#include <QPointer>

#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"

namespace WorkspaceQuitDependencies {

// `notifies`: the participant is told by a desktop notification when the
// uploads are done, or when the application quits with uploads that only the
// participant can move on (the preview notifies nobody). `terminate` asks the
// application to end.
QuitPolicyCoordinator::Dependencies make(QPointer<TaskCaptureCoordinator> tasks, QPointer<UploadCoordinator> uploads,
                                         bool notifies, std::function<void()> terminate);

}  // namespace WorkspaceQuitDependencies
