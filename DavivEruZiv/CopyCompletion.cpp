/*
 * Puts counts and session numbers into the texts shown while sessions upload and when the App is
 * about to quit. Copy::isChinese() is asked on each call, so a string already returned keeps its
 * language, and after a switch the caller has to ask for it again. The numbers are written as
 * given, without range checks. Singular and plural wording is chosen in the English branches, as
 * the Chinese measure word does not change with the count.
 */
#include "DavivEruZiv/CopyCompletion.h"

#include "DavivEruZiv/Copy.h"

namespace Copy::Completion {
namespace {

// Plain decimal digits without grouping: 12000 gives "12000".
std::string number(long long value) { return std::to_string(value); }

}  // namespace

std::string serverIssueSummary(long long issueCount) {
    if (Copy::isChinese()) return "服务端报告 " + number(issueCount) + " 项问题。请保留本机数据并联系为你安排采集的同事。";
    return "The server reported " + number(issueCount) +
           " issue(s). Keep the local data and contact whoever arranged the collection.";
}

std::string serverConfirmationTitle(long long sessionNumber) {
    if (Copy::isChinese()) return "正在核验第 " + number(sessionNumber) + " 组";
    return "Verifying session " + number(sessionNumber);
}

std::string backgroundUploadTitle(long long sessionNumber) {
    if (Copy::isChinese()) return "正在后台上传第 " + number(sessionNumber) + " 组";
    return "Uploading session " + number(sessionNumber);
}

// The tail about waiting sessions appears only from 1 upwards, so zero or a negative count leaves
// just the first text.
std::string serverConfirmationDetail(long long waiting) {
    if (Copy::isChinese()) {
        std::string text = "分片已传完，等待服务器确认；本地数据仍保留。";
        if (waiting >= 1) text += " 另有 " + number(waiting) + " 组等待。";
        return text;
    }
    std::string text = "Parts uploaded. Awaiting server confirmation; local data is kept.";
    if (waiting >= 1) text += " " + number(waiting) + " more queued.";
    return text;
}

// For example, 3 done, 5 remaining and 1 waiting give "3 parts uploaded · 5 parts remaining · 1
// session waiting"; with 0 waiting the last piece and its separator are left out.
std::string uploadQueueDetail(long long done, long long remainingParts, long long waiting) {
    if (Copy::isChinese()) {
        std::string text = "已上传分片 " + number(done) + " · 未上传分片 " + number(remainingParts);
        if (waiting >= 1) text += " · " + number(waiting) + " 组等待上传";
        return text;
    }
    std::string text = number(done) + " parts uploaded · " + number(remainingParts) + " parts remaining";
    if (waiting >= 1) text += " · " + number(waiting) + (waiting == 1 ? " session waiting" : " sessions waiting");
    return text;
}

std::string queuedUploadTitle(long long count) {
    if (Copy::isChinese()) return number(count) + " 组等待上传";
    return "Queued: " + number(count) + (count == 1 ? " session" : " sessions");
}

std::string quitPendingBody(long long count) {
    if (Copy::isChinese()) {
        return "还有 " + number(count) +
               " 组数据尚未上传完成。可以等待上传完成后自动退出，也可以立即退出；未上传的数据会保存在本机，下次打开 App 后自动继续。";
    }
    // Noun and verb change together: "1 session has", "2 sessions have".
    return number(count) + (count == 1 ? " session has" : " sessions have") +
           " not finished uploading. You can wait and quit automatically after upload, or quit now. The remaining "
           "data will stay on this computer and resume the next time you open the App.";
}

std::string savedInBackground(long long sessionNumber) {
    if (Copy::isChinese()) return "第 " + number(sessionNumber) + " 组已保存，正在后台上传。";
    return "Session " + number(sessionNumber) + " was saved and is uploading in the background.";
}

}  // namespace Copy::Completion
