#pragma once
// The fixed texts of the task workspace: header, notice bar, sidebar with
// its upload and support cards, footer, and the status rules' reasons and
// placeholders. Each is taken in the current interface language.
#include <string>

namespace Copy::Workspace {

// Header.
std::string checkForUpdates();
std::string updatesPausedToolTip();

// Notice bar.
std::string copyDiagnostics();
std::string copied();
std::string errorIDLine(const std::string& eventID);

// Sidebar.
std::string sidebarTitle();
std::string collectionProfile();
std::string recruitmentBatch();
std::string taskPeriod();
std::string collectionProgress();
std::string cardDone();
std::string cardReady();
std::string signOut();

// Upload card.
std::string dataUpload();
std::string signInAgainTitle();
std::string signInAgainDetail();
std::string uploadPausedTitle();
std::string uploadPausedDetail();
std::string retryUpload();
std::string readyToUpload();
std::string uploadNow();
std::string allUploadedTitle();
std::string allUploadedDetail();
std::string nothingWaitingTitle();
std::string nothingWaitingDetail();
// The recordings' folder could not be listed: what is left to send is unknown.
std::string sessionsUnreadableTitle();
// `problem` names the folder and the error.
std::string sessionsUnreadableDetail(const std::string& problem);

// Support card.
std::string supportInformation();
std::string appVersion();
std::string computerModel();
std::string systemVersion();

// Status rules: blocking reasons, footer titles and notes.
std::string quitsAfterUpload();
std::string allTasksComplete();
std::string preparingSession();
std::string tickConfirmationFirst();
std::string quitAfterUpload();
std::string startThisSession();
std::string sessionAvailable();
// The footer of an available card whose last preparation failed; the notice
// above says why.
std::string preparationFailedStatus();
std::string answersFormSnapshot();
std::string collectionCompleteNote();
std::string previewOpensBeforeStart();
std::string collectLater();

// Status rules: the empty camera column and the disabled label form.
std::string cameraOffWhileUploading();
std::string cameraOffCollectionComplete();
std::string cameraOffUntilOpen();
std::string campaignCompleteHint();
std::string sessionNotOpenHint();

// Session-setup window: its title and the sign-out question.
std::string windowTitle();
std::string signOutQuestion();
std::string signOutExplanation();
// In place of the explanation while `count` (at least 1) sessions have not
// finished uploading.
std::string signOutPendingExplanation(long long count);
std::string signOutConfirm();
std::string cancel();
// A sign-out stopped before it removed anything; `problem` names what could
// not be read and why.
std::string signOutRefusedTitle();
std::string signOutRefusedExplanation(const std::string& problem);

// Preparation form.
std::string assignedPill();
std::string requirementsTitle();
std::string reportTitle();
std::string reportIntro();
std::string reportFootnote();
std::string optionalMark();
std::string choosePlaceholder();
std::string otherOption();
std::string customKeptAsEntered();

// Start gating: the reasons and status lines the form words itself.
std::string builtInCameraRequired();
std::string hingeMismatchReason();
std::string hingeMismatchStatus();

// Camera preview column.
std::string previewTitle();
std::string previewBadge();
std::string directionGuidance();
// Names the camera whose picture shows, or that would not open
// (`picture` false): built-in only by discovery's rule.
std::string cameraChip(bool builtIn, bool picture);
std::string startChecklist();
std::string distanceTitle();
std::string distanceSubtitle();

}  // namespace Copy::Workspace
