/*
 * Supplies the workspace's wording as small functions that build a fresh string on each call.
 * Apart from signOutPendingExplanation, which branches on the language itself, they choose through
 * Copy::pick, given the Chinese text first and the English second. The language is read at the
 * moment of the call and nothing is stored here, so a caller that keeps a returned string keeps
 * the old language until it asks again. Where a text takes a value from the caller, such as an
 * error or an identifier, that value is inserted as it came, without translation.
 */
#include "DavivEruZiv/Copy/CopyWorkspace.h"

#include "DavivEruZiv/Copy/Copy.h"

namespace Copy::Workspace {

std::string checkForUpdates() { return Copy::pick("检查更新", "Check for Updates"); }

std::string updatesPausedToolTip() {
    return Copy::pick("采集或上传期间暂不检查更新。请完成当前操作后重试。",
                      "Updates are paused during collection or upload. Try again after the current operation "
                      "finishes.");
}

std::string copyDiagnostics() { return Copy::pick("复制诊断信息", "Copy diagnostics"); }
std::string copied() { return Copy::pick("已复制", "Copied"); }
// The separator belongs to the label: a full-width colon in Chinese, a colon and a space in
// English. The identifier follows unchanged in both languages, so it can be searched for as it
// stands.
std::string errorIDLine(const std::string& eventID) { return Copy::pick("错误编号：", "Error ID: ") + eventID; }

std::string sidebarTitle() { return Copy::pick("Zoruzo 注视数据采集", "Zoruzo gaze data collection"); }
std::string collectionProfile() { return Copy::pick("采集档案", "Collection profile"); }
std::string recruitmentBatch() { return Copy::pick("招募批次", "Recruitment batch"); }
std::string taskPeriod() { return Copy::pick("任务周期", "Task period"); }
std::string collectionProgress() { return Copy::pick("采集进度", "Collection progress"); }
std::string cardDone() { return Copy::pick("已完成", "Done"); }
std::string cardReady() { return Copy::pick("可采集", "Ready"); }
std::string signOut() { return Copy::pick("退出当前邮箱", "Sign out"); }

std::string dataUpload() { return Copy::pick("数据上传", "Data upload"); }
std::string signInAgainTitle() { return Copy::pick("需要重新登录", "Sign in again"); }

// "This Mac" reads "this computer" here, in every upload text.
std::string signInAgainDetail() {
    // States that the data is saved before asking for the sign-out, so that signing out does not
    // look like losing the recordings.
    return Copy::pick("数据已保存在本机。请退出当前邮箱并重新登录后上传。",
                      "Data is saved on this computer. Sign out, then sign in again.");
}

std::string uploadPausedTitle() { return Copy::pick("上传暂时中断", "Upload paused"); }

std::string uploadPausedDetail() {
    return Copy::pick("数据仍保存在本机，请检查网络后重试。",
                      "The data remains on this computer. Check the network and try again.");
}

std::string retryUpload() { return Copy::pick("重试上传", "Retry upload"); }

std::string readyToUpload() {
    return Copy::pick("数据已保存在本机，可以立即上传。", "The data is saved on this computer and is ready to upload.");
}

std::string uploadNow() { return Copy::pick("立即上传", "Upload"); }
// This pair of texts is for the case where data was collected and has been sent. The
// nothingWaiting pair makes no such claim and instead explains that uploads start by themselves
// after a session.
std::string allUploadedTitle() { return Copy::pick("全部已采集数据均已上传。", "All data uploaded."); }
std::string allUploadedDetail() { return Copy::pick("当前没有未上传的数据。", "There is currently no data waiting to upload."); }
std::string nothingWaitingTitle() { return Copy::pick("暂无待上传数据", "No data waiting"); }

std::string nothingWaitingDetail() {
    return Copy::pick("每组采集完成后自动上传。", "Each session uploads automatically after collection.");
}

std::string sessionsUnreadableTitle() { return Copy::pick("无法读取本机采集文件夹", "Cannot read the collection folder"); }

std::string sessionsUnreadableDetail(const std::string& problem) {
    // The caller's problem text leads on a line of its own and the reassurance follows after a
    // line feed. The problem should therefore not end in a line feed, or a blank line appears
    // between the two.
    return problem + "\n" + Copy::pick("本机数据未被删除，请检查该文件夹的权限。", "No data was deleted. Check the folder's permissions.");
}

std::string supportInformation() { return Copy::pick("支持信息", "Support information"); }
std::string appVersion() { return Copy::pick("应用版本", "App version"); }
// Any computer, not one maker's model line.
std::string computerModel() { return Copy::pick("电脑型号", "Computer model"); }
std::string systemVersion() { return Copy::pick("系统版本", "System"); }

std::string quitsAfterUpload() {
    // A full statement that the quit is going to happen. quitAfterUpload, whose name differs by
    // one letter, is the short wording of the choice or action, so the two are not
    // interchangeable.
    return Copy::pick("上传完成后将自动退出", "The App will quit after uploading finishes");
}

std::string allTasksComplete() { return Copy::pick("全部任务已完成。", "All tasks are complete."); }
std::string preparingSession() { return Copy::pick("正在准备本组…", "Preparing session…"); }
// The word "above" ties this text to the layout: it is right only while the confirmation stands
// higher in the window than the place where this is shown. preparationFailedStatus depends in the
// same way on the problem being shown above it.
std::string tickConfirmationFirst() { return Copy::pick("请先勾选上面的确认项。", "Tick the confirmation above first."); }
std::string quitAfterUpload() { return Copy::pick("上传完成后退出", "Quit after upload"); }
std::string startThisSession() { return Copy::pick("开始本组采集", "Start this session"); }

std::string sessionAvailable() {
    return Copy::pick("本组已开放，可以进入采集准备。", "This session is available. You can proceed to preparation.");
}

std::string preparationFailedStatus() {
    return Copy::pick("上次采集准备未成功。请先处理上方提示的问题，再重新准备。",
                      "The last preparation did not succeed. Fix the problem above, then prepare again.");
}

std::string answersFormSnapshot() {
    // The term session_id stays untranslated in the Chinese text too, so both languages name the
    // same identifier.
    return Copy::pick("填写内容会与本次 session_id 一起形成采集快照。",
                      "Your answers are saved with this session_id as a collection snapshot.");
}

std::string collectionCompleteNote() {
    return Copy::pick("采集任务已完成；如仍有数据待上传，客户端会在后台继续处理。",
                      "Collection is complete. Any remaining data will continue uploading in the background.");
}

std::string previewOpensBeforeStart() {
    return Copy::pick("开始前将打开摄像头预览，并填写本组采集标签。",
                      "The camera preview and session labels open before collection starts.");
}

std::string collectLater() { return Copy::pick("条件不具备，稍后再采", "Collect later"); }

std::string cameraOffWhileUploading() {
    // One of three reasons for an empty camera column. This one and cameraOffCollectionComplete
    // only say why the camera is off, while cameraOffUntilOpen also promises that the preview
    // starts by itself once the session opens. Showing that last text in another state would
    // promise a picture that does not come.
    return Copy::pick("等待上传期间，摄像头已关闭。", "The camera is off while waiting for uploads.");
}

std::string cameraOffCollectionComplete() {
    return Copy::pick("本轮采集已完成，摄像头已关闭。", "Collection is complete. The camera is off.");
}

std::string cameraOffUntilOpen() {
    return Copy::pick("本组尚未开放，摄像头暂时关闭。开放后会自动显示预览。",
                      "The camera is off until this session opens. Its preview will then start automatically.");
}

std::string campaignCompleteHint() {
    // Explains a form that stays closed because the campaign is over. sessionNotOpenHint covers
    // the temporary case and tells the user when the fields become editable.
    return Copy::pick("本轮采集已完成。已保存的记录不会在此处修改。",
                      "This campaign is complete. Saved records cannot be edited here.");
}

std::string sessionNotOpenHint() {
    return Copy::pick("本组尚未开放。开放后进入采集准备，即可填写这些项目。",
                      "This session is not open yet. These fields become editable when you enter preparation.");
}

std::string windowTitle() { return Copy::pick("本次采集准备", "Before this session"); }
std::string signOutQuestion() { return Copy::pick("退出当前邮箱？", "Sign out?"); }

std::string signOutExplanation() {
    // Any computer, not one maker's.
    return Copy::pick("这只会退出本机当前采集身份。已上传数据和本机采集文件不会删除。",
                      "This only signs out the current collection identity on this computer. Uploaded data and local "
                      "collection files will not be deleted.");
}

// Worded as the quit question's text for uploads still waiting.
std::string signOutPendingExplanation(long long count) {
    // The sentence is built separately for each language because the count sits in a different
    // place and only English changes its words with the number.
    if (Copy::isChinese()) {
        return "还有 " + std::to_string(count) +
               " 组数据尚未上传完成。退出当前邮箱不会删除任何数据；未上传的数据会保存在本机，下次用同一邮箱登录后自动继续上传。";
    }
    // Copy::counted is given just the two noun forms, so the verb is chosen here: 1 takes
    // "session" with "has", 3 takes "sessions" with "have".
    return Copy::counted(count, "session", "sessions") + (count == 1 ? " has" : " have") +
           " not finished uploading. Signing out deletes nothing: the remaining data will stay on this computer and "
           "resume uploading the next time you sign in with this email.";
}

// In English this equals signOut, but the Chinese wording is shorter than that of signOut, so the
// two functions cannot be merged without changing a text.
std::string signOutConfirm() { return Copy::pick("退出邮箱", "Sign out"); }
std::string cancel() { return Copy::pick("取消", "Cancel"); }
std::string signOutRefusedTitle() { return Copy::pick("无法退出当前邮箱", "Cannot sign out"); }

std::string signOutRefusedExplanation(const std::string& problem) {
    // Both languages end in two line feeds, which sets the caller's problem text apart as a
    // paragraph of its own. Here the explanation comes first and the problem last, the reverse of
    // sessionsUnreadableDetail.
    return Copy::pick("退出前需要先确认本机哪些数据仍待上传，但以下内容无法读取。未删除任何内容，您仍保持登录。\n\n",
                      "Before signing out, this computer must check which data still waits to upload, and the "
                      "following could not be read. Nothing was removed and you are still signed in.\n\n") +
           problem;
}

std::string assignedPill() { return Copy::pick("系统指定", "Assigned"); }
std::string requirementsTitle() { return Copy::pick("本次必须做到", "What this session requires"); }
std::string reportTitle() { return Copy::pick("请按当前实际情况填写", "Report the current conditions"); }

std::string reportIntro() {
    return Copy::pick("这里记录“实际发生了什么”。系统指定值和你的实际填写会分别保存，避免后续把要求误当成已验证结果。",
                      "This records what actually happened. Assigned values and your answers are saved separately so "
                      "requirements are not mistaken for verified results.");
}

std::string reportFootnote() {
    return Copy::pick("以上为你本人确认，客户端不会自动判断姿态或光照是否达标。",
                      "These are your own answers. The app does not automatically verify posture or lighting.");
}

// Meant to be appended directly to a field's name: the English mark starts with a space, while the
// Chinese one relies on its full-width brackets.
std::string optionalMark() { return Copy::pick("（可选）", " (optional)"); }
std::string choosePlaceholder() { return Copy::pick("请选择", "Choose…"); }
std::string otherOption() { return Copy::pick("其他（自行填写）", "Other (write your own)"); }

std::string customKeptAsEntered() {
    // The 1000 is written into both texts and not read from a limit, so a change to the accepted
    // length has to be repeated here by hand.
    return Copy::pick("按原文保留，最多 1000 个字符。", "Kept as entered. Up to 1,000 characters.");
}

std::string builtInCameraRequired() {
    // The computer's own camera; there is no phone camera to disconnect here.
    return Copy::pick("本次采集必须使用电脑内置摄像头。请断开外接摄像头后重试。",
                      "This collection requires the computer's built-in camera. Disconnect the external camera and try "
                      "again.");
}

std::string hingeMismatchReason() {
    return Copy::pick("开合角与本组要求不符，请先调整后再开始。", "Adjust the hinge to the required position before starting.");
}

// Shorter than hingeMismatchReason in both languages: it leaves out that the required position is
// the one set for this session.
std::string hingeMismatchStatus() { return Copy::pick("开合角不符，请先调整后再开始。", "Adjust the hinge before starting."); }

std::string previewTitle() { return Copy::pick("摄像头预览", "Camera preview"); }
std::string previewBadge() { return Copy::pick("仅供确认", "For confirmation only"); }

std::string directionGuidance() {
    // Needed because the picture is mirrored, as cameraChip says: the sides named are the person's
    // own, not those of someone facing them.
    return Copy::pick("左侧是你的左手边，右侧是你的右手边。", "Left and right are from your perspective.");
}

std::string cameraChip(bool builtIn, bool picture) {
    // The two flags are independent. The camera's name is chosen first, and the mirrored-preview
    // note is added only while a picture shows, so a built-in camera that would not open reads
    // just "Built-in camera".
    const std::string camera =
        builtIn ? Copy::pick("电脑内置摄像头", "Built-in camera") : Copy::pick("外接摄像头", "External camera");
    return picture ? camera + Copy::pick(" · 镜像预览", " · mirrored preview") : camera;
}

std::string startChecklist() {
    return Copy::pick("开始前请自行确认：双眼清楚可见、脸部没有被裁切、画面没有严重卡顿",
                      "Before starting, confirm that both eyes are clear, the face is not cropped, and the preview is "
                      "not severely stalled.");
}

std::string distanceTitle() { return Copy::pick("拿不准距离怎么选？", "How should distance be chosen?"); }

std::string distanceSubtitle() {
    // Gives a fallback answer as well as a method, so a person who cannot judge the distance still
    // has an option to choose.
    return Copy::pick("按脸在预览中的相对大小判断，不需要量尺；拿不准时选“中”。",
                      "Judge by the face's relative size in the preview; no ruler is needed. Choose Medium if "
                      "uncertain.");
}

}  // namespace Copy::Workspace
