/*
 * Builds the texts about uploads, quitting and failed collections from the counts and reasons the
 * caller hands in. Where a number is part of the text the function branches on the language
 * itself, since word order and plurals differ; fixed texts go through `Copy::pick`. The title and
 * the body of the quit question are built separately from a `WaitingUploads`, so both need the
 * same value to agree. `localValidationFailedBody` puts labels around the parts that `wording`
 * supplies in both languages.
 */
#include "DavivEruZiv/Copy/CopyCompletion.h"

#include "DavivEruZiv/Copy/Copy.h"

namespace Copy::Completion {
namespace {

std::string number(long long value) { return std::to_string(value); }

}  // namespace

std::string serverIssueSummary(long long issueCount) {
    if (Copy::isChinese()) return "服务端报告 " + number(issueCount) + " 项问题。请保留本机数据并联系为你安排采集的同事。";
    return "The server reported " + Copy::counted(issueCount, "issue", "issues") +
           ". Keep the local data and contact whoever arranged the collection.";
}

std::string serverConfirmationTitle(long long sessionNumber) {
    if (Copy::isChinese()) return "正在核验第 " + number(sessionNumber) + " 组";
    return "Verifying session " + number(sessionNumber);
}

std::string backgroundUploadTitle(long long sessionNumber) {
    if (Copy::isChinese()) return "正在后台上传第 " + number(sessionNumber) + " 组";
    return "Uploading session " + number(sessionNumber);
}

// `waiting` counts the sessions queued besides this one. With 2 the English text ends in "2 more
// queued."; with zero or less that sentence is left out.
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

// With 3 done, 1 remaining and 2 waiting, the English reads "3 parts uploaded · 1 part remaining ·
// 2 sessions waiting". Parts and sessions are different units, so the last count cannot be added
// to the others.
std::string uploadQueueDetail(long long done, long long remainingParts, long long waiting) {
    if (Copy::isChinese()) {
        std::string text = "已上传分片 " + number(done) + " · 未上传分片 " + number(remainingParts);
        if (waiting >= 1) text += " · " + number(waiting) + " 组等待上传";
        return text;
    }
    std::string text = Copy::counted(done, "part", "parts") + " uploaded · " +
                       Copy::counted(remainingParts, "part", "parts") + " remaining";
    if (waiting >= 1) text += " · " + Copy::counted(waiting, "session", "sessions") + " waiting";
    return text;
}

std::string queuedUploadTitle(long long count) {
    if (Copy::isChinese()) return number(count) + " 组等待上传";
    return "Queued: " + Copy::counted(count, "session", "sessions");
}

// Known waiting data outweighs an unreadable folder: once `sessions()` is not 0 or events are
// waiting, the title states it as a fact, whatever else is uncertain.
std::string quitPendingTitle(const WaitingUploads& waiting) {
    // A folder that cannot be read is the only reason to ask: what it holds
    // is not known, only that it may hold a recording.
    if (waiting.sessions() == 0 && !waiting.events) {
        return Copy::pick("可能还有数据未上传", "Some data may not have finished uploading");
    }
    return Copy::pick("还有数据未上传", "Some data has not finished uploading");
}

// Builds the body block by block, and each block tests its own part of `waiting`, so several
// sentences can follow one another. The order matters, because later blocks look at whether `text`
// is still empty to choose their opening word.
std::string quitPendingBody(const WaitingUploads& waiting) {
    const bool chinese = Copy::isChinese();
    std::string text;
    // Puts a space between English sentences but none before the first; Chinese sentences follow
    // one another directly. It works on `text` by reference, so each call sees what the earlier
    // ones added.
    const auto say = [&](const std::string& sentence) {
        if (!text.empty() && !chinese) text += " ";
        text += sentence;
    };
    // Uploading sessions take precedence over unsent events: with 2 sessions uploading and events
    // waiting, only the session sentence appears. Both offer the same choice, to wait or to quit
    // now, and would repeat each other. The verb follows the count, "1 session has" but "2
    // sessions have".
    if (const long long n = waiting.uploading; n > 0) {
        say(chinese ? "还有 " + number(n) +
                          " 组数据尚未上传完成。可以等待上传完成后自动退出，也可以立即退出；未上传的数据会保存在本机，下次打开 "
                          "App 后自动继续。"
                    : Copy::counted(n, "session", "sessions") + (n == 1 ? " has" : " have") +
                          " not finished uploading. You can wait and quit automatically after upload, or quit now. The "
                          "remaining data will stay on this computer and resume the next time you open the App.");
    } else if (waiting.events) {
        say(Copy::pick(
            "还有记录尚未发送到服务器。可以等待发送完成后自动退出，也可以立即退出；未发送的记录会保存在本机，下次打开 App "
            "后自动继续。",
            "Some records have not been sent to the server yet. You can wait and quit automatically after they are "
            "sent, or quit now. They will stay on this computer and be sent the next time you open the App."));
    }
    // These do not go up however long the participant waits: the question
    // says so rather than promise an upload that will not come.
    if (const long long n = waiting.heldForReview; n > 0) {
        // The sentence is complete before `say` appends it, so `text.empty()` still describes what
        // came before. "另有" continues an earlier sentence, while "有" opens the body. In English
        // the verb travels with the noun through `counted`, giving "1 session is" or "2 sessions
        // are".
        say(chinese ? std::string(text.empty() ? "有 " : "另有 ") + number(n) + " 组数据已暂停上传，等待负责人核查，退出前不会上传。数据会保存在本机，无需重采，请联系采集负责人。"
                    : Copy::counted(n, "session is", "sessions are") +
                          " paused for review and will not upload before you quit. " +
                          (n == 1 ? "It stays on this computer; do not record it again, and contact the study "
                                    "coordinator."
                                  : "They stay on this computer; do not record them again, and contact the study "
                                    "coordinator."));
    }
    if (const long long n = waiting.awaitingSignIn; n > 0) {
        // The opening word is chosen as above: with nothing uploading, no events, 1 session held
        // and 2 awaiting sign-in, the Chinese body begins with "有 1 组" and goes on with "另有 2 组".
        say(chinese ? std::string(text.empty() ? "有 " : "另有 ") + number(n) + " 组数据需要重新登录后才能上传，数据会保存在本机。"
                    : Copy::counted(n, "session", "sessions") + " can upload only after you sign in again. " +
                          (n == 1 ? "It stays" : "They stay") + " on this computer.");
    }
    // No number is given, because a folder that cannot be read yields no count. The sentence can
    // also follow the counted ones, when other waiting data is known.
    if (waiting.folderUnreadable) {
        say(Copy::pick("本机的录制文件夹暂时无法读取，其中可能还有未上传的录制。数据会保存在本机，文件夹恢复可读后会继续上传。",
                       "The recordings folder on this computer cannot be read right now, so it may hold recordings "
                       "that have not been uploaded. They stay on this computer and upload once the folder can be "
                       "read again."));
    }
    // Comes last so that the sentences before it have already said what is held back. The choice
    // is quoted as plain text, so it does not follow a change of the button's label.
    if (!waiting.sendsWhileWaiting()) {
        say(Copy::pick("目前没有可以发送的数据，选择“上传完成后退出”也会立即退出。",
                       "Nothing can be sent now, so \"Quit after upload\" also quits at once."));
    }
    return text;
}

std::string quitWithUploadsWaitingTitle() {
    return Copy::pick("App 已退出，仍有数据未上传", "The App quit before every upload finished");
}

// Names both ways forward, signing in and the coordinator's help, because the function is given no
// counts and cannot tell which one applies.
std::string quitWithUploadsWaitingBody() {
    return Copy::pick("剩余数据需要重新登录，或由为您安排采集的同事处理后才能继续上传。数据会保存在本机，下次打开 App "
                      "后自动继续。",
                      "The remaining data can upload only after you sign in again or the study coordinator helps. "
                      "It stays on this computer and resumes the next time you open the App.");
}

std::string savedInBackground(long long sessionNumber) {
    if (Copy::isChinese()) return "第 " + number(sessionNumber) + " 组已保存，正在后台上传。";
    return "Session " + number(sessionNumber) + " was saved and is uploading in the background.";
}

namespace {

// One failure in both languages, with sentence and advice kept apart so that the body can label
// each. The views own nothing: they must point at text that outlives them, as the string literals
// in `wording` do, and not at a temporary string.
struct FailureWording {
    std::string_view chineseSentence;
    std::string_view chineseAdvice;
    std::string_view englishSentence;
    std::string_view englishAdvice;
};

// The four strings of each return follow the field order: Chinese sentence, Chinese advice,
// English sentence, English advice. They share one type, so the compiler would accept a swapped
// pair.
FailureWording wording(CollectionFailureReason reason) {
    switch (reason) {
        case CollectionFailureReason::systemBusy:
            return {"采集过程中画面出现卡顿，未达到采集要求。",
                    "请保存当前工作，关闭视频会议、录屏、浏览器视频及其他正在运行的软件，将电脑接通电源，然后重新采集。",
                    "The camera image stuttered during collection and did not meet the collection requirements.",
                    "Save your work, close video calls, screen recording, browser video, and other running apps, "
                    "connect your computer to power, then collect again."};
        case CollectionFailureReason::cameraInterrupted:
            return {"采集过程中摄像头画面中断。", "请关闭正在使用摄像头的软件；如果使用外接摄像头，请重新连接，然后重新采集。",
                    "The camera image was interrupted during collection.",
                    "Close any app using the camera. If you use an external camera, reconnect it, then collect again."};
        case CollectionFailureReason::videoNotSaved:
            return {"本次视频没有完整保存。", "请确认电脑有足够的存储空间，退出并重新打开 DavozuVuzuVevar 后再试一次。",
                    "The video was not saved completely.",
                    "Make sure your computer has enough storage, quit and reopen DavozuVuzuVevar, then try again."};
        case CollectionFailureReason::dataIncomplete:
            return {"本次采集数据没有完整记录。", "请重新采集。如果再次出现，请退出并重新打开 DavozuVuzuVevar 后重试。",
                    "The collection data was not recorded completely.",
                    "Collect again. If this happens again, quit and reopen DavozuVuzuVevar before retrying."};
        case CollectionFailureReason::targetDisplayUnstable:
            return {"采集过程中屏幕目标显示不稳定。", "请关闭其他正在运行的软件，退出并重新打开 DavozuVuzuVevar，然后重新采集。",
                    "The on-screen target was not displayed steadily during collection.",
                    "Close other running apps, quit and reopen DavozuVuzuVevar, then collect again."};
        case CollectionFailureReason::unknown: break;
    }
    // The general text serves `unknown` and also a reason that has no case of its own.
    return {"本次采集没有完整保存。", "请退出并重新打开 DavozuVuzuVevar 后重试；如果仍然失败，请联系安排采集的同事。",
            "This collection was not saved completely.",
            "Quit and reopen DavozuVuzuVevar, then try again. If it still fails, contact whoever arranged the "
            "collection."};
}

}  // namespace

// The blank line sets the advice apart from the cause, as in "Reason: The video was not saved
// completely." followed by "What to do:" and the steps. The labels are added here, so the entries
// in `wording` must not carry them.
std::string localValidationFailedBody(CollectionFailureReason reason) {
    const FailureWording text = wording(reason);
    if (Copy::isChinese()) {
        return "原因：" + std::string(text.chineseSentence) + "\n\n建议：" + std::string(text.chineseAdvice);
    }
    return "Reason: " + std::string(text.englishSentence) + "\n\nWhat to do: " + std::string(text.englishAdvice);
}

}  // namespace Copy::Completion
