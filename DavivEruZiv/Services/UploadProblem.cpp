/*
 * Sorts the exceptions that stop an upload into one UploadProblem case, then words that case for
 * the participant in Chinese and English. classify tries the most specific error types first and
 * falls back to the error's own text. The case it picks settles canRetryAutomatically, and the
 * three text methods consult that answer, so a text promises a retry just where one is allowed.
 * Each text method tests the cases in turn and treats what is left as Rejected or as a shared
 * closing text, so a new case needs a branch in each of them.
 */
#include "DavivEruZiv/Services/UploadProblem.h"

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyLaunch.h"
#include "DavivEruZiv/Services/RequiredLibraries.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Upload/UploadFailurePolicy.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace {

// Both ends of the 5xx range are included: 500 and 599 are retried, while 404, 499 and 600 are
// not.
bool isRetriableStatus(int status) {
    return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

// Named by the error's own text; unnamed when it has none.
UploadProblem otherLocalData(const std::exception& error) {
    const std::string text = Log::escaped(error.what());
    // Tested after escaping, on the text that would be shown. With `other` and an empty text,
    // participantExplanation would print a sentence with nothing where the reason belongs;
    // `unnamed` selects the sentence that has no such place.
    if (text.empty()) return UploadProblem::localData();
    return UploadProblem::localData(UploadProblem::LocalData::Why::other, text);
}

// The runner's own refusals, named by what they are; none for the others.
std::optional<UploadProblem> runnerStop(const UploadRunnerError& error) {
    using Why = UploadProblem::LocalData::Why;
    // One overload for each alternative and no catch-all: a new alternative in the runner's
    // variant does not compile until someone decides here how it is named.
    struct Named {
        std::optional<UploadProblem> operator()(const UploadRunnerError::SessionNotFound& c) const {
            return UploadProblem::localData(Why::sessionMissing, Log::escaped(c.path));
        }
        std::optional<UploadProblem> operator()(const UploadRunnerError::UnreadableSessionConfig& c) const {
            return UploadProblem::localData(Why::configUnreadable, Log::escaped(c.detail));
        }
        std::optional<UploadProblem> operator()(const UploadRunnerError::UnexpectedServerStatus& c) const {
            return UploadProblem::localData(Why::serverStatus, Log::escaped(c.actual));
        }
        std::optional<UploadProblem> operator()(const UploadRunnerError::SessionIdentityMismatch& c) const {
            return UploadProblem::localData(Why::foreignRecording, Log::escaped(c.detail));
        }
        std::optional<UploadProblem> operator()(const UploadRunnerError::SessionBusy& c) const {
            return UploadProblem::localData(Why::busy, Log::escaped(c.path));
        }
        // Becomes a SessionFile and not a LocalData like its neighbours, so it reads the same as a
        // change that the upload plan finds itself.
        std::optional<UploadProblem> operator()(const UploadRunnerError::ChangedAfterPartsWereSent& c) const {
            return UploadProblem::sessionFile(c.relativePath, UploadProblem::SessionFile::Why::changed);
        }
        std::optional<UploadProblem> operator()(const UploadRunnerError::RecordUnreadableNow& c) const {
            return UploadProblem::localData(Why::recordUnreadable, Log::escaped(c.detail));
        }
        std::optional<UploadProblem> operator()(const UploadRunnerError::InterruptedForTesting&) const {
            return std::nullopt;
        }
        // None sends classify on to its later checks; when none of them fits, the error is named
        // by its own text.
        std::optional<UploadProblem> operator()(const UploadRunnerError::Cancelled&) const { return std::nullopt; }
    };
    return std::visit(Named{}, error.value);
}

}  // namespace

// The order of the checks is part of the result. Missing libraries come first, so an error
// recognised as one is never taken for network trouble further down, which would be retried
// automatically although the library is still missing.
UploadProblem UploadProblem::classify(const std::exception& error) {
    if (const std::optional<RequiredLibraries::Missing> missing = RequiredLibraries::missingIn(error)) {
        return missingLibrary(missing->fileName, missing->packageName, missing->function);
    }
    if (const auto* plan = dynamic_cast<const UploadPlanError*>(&error)) {
        // Only an unreadable artifact is named here. The other plan errors run on through the
        // checks below and end as local data with their own text.
        if (const auto* unread = std::get_if<UploadPlanError::UnreadableArtifact>(&plan->value)) {
            using Kind = UploadPlanError::UnreadableArtifact::Kind;
            // The last branch takes any kind that is not a link, not irregular and not changed, so
            // a kind added later reads as unreadable.
            const SessionFile::Why why = unread->kind == Kind::link         ? SessionFile::Why::link
                                         : unread->kind == Kind::notRegular ? SessionFile::Why::notRegular
                                         : unread->kind == Kind::changed    ? SessionFile::Why::changed
                                                                            : SessionFile::Why::unreadable;
            return sessionFile(unread->relativePath, why);
        }
    }
    if (const auto* runner = dynamic_cast<const UploadRunnerError*>(&error)) {
        if (std::optional<UploadProblem> named = runnerStop(*runner)) return *named;
    }
    // Asked before the status is looked at: a refusal that the policy ties to signing in becomes
    // Authorization here, and would otherwise be Rejected with its status and be judged for retry
    // by that number.
    if (UploadFailurePolicy::action(error) == UploadFailureAction::requireSignIn) return authorization();
    if (const auto* controlPlane = dynamic_cast<const ControlPlaneError*>(&error)) {
        if (const auto* refused = std::get_if<ControlPlaneError::Rejected>(&controlPlane->value)) {
            // The status is kept as it came. Whether it is retried is worked out from the number
            // on each call of canRetryAutomatically, not stored here.
            return rejected(refused->status);
        }
        // libcurl's failures arrive as transport errors, and a server too slow
        // for its deadline or a stalled part as their own: here they are what
        // the platform's URL loading errors, timeouts included, were.
        if (std::holds_alternative<ControlPlaneError::Transport>(controlPlane->value) ||
            std::holds_alternative<ControlPlaneError::DeadlineExceeded>(controlPlane->value) ||
            std::holds_alternative<ControlPlaneError::Stalled>(controlPlane->value)) {
            return network();
        }
        // Kept apart from the transport group above, because Network is retried automatically and
        // LocalData is not.
        if (std::holds_alternative<ControlPlaneError::MalformedResponse>(controlPlane->value) ||
            std::holds_alternative<ControlPlaneError::AnswerTooLarge>(controlPlane->value) ||
            std::holds_alternative<ControlPlaneError::MissingETag>(controlPlane->value)) {
            return localData(LocalData::Why::serverAnswer, {});
        }
        return otherLocalData(error);
    }
    if (const auto* onboarding = dynamic_cast<const OnboardingError*>(&error)) {
        // Other onboarding errors carry no status to report, so they leave this block and are
        // named by their text.
        if (const auto* server = std::get_if<OnboardingError::Server>(&onboarding->value)) {
            return rejected(server->status);
        }
    }
    return otherLocalData(error);
}

UploadProblem UploadProblem::classify(const std::exception_ptr& error) {
    // std::rethrow_exception must not be given a null pointer, so the missing error is answered
    // first.
    if (!error) return localData();
    try {
        // An exception_ptr cannot be inspected directly. Rethrowing and catching by reference
        // keeps the error's real type, which the dynamic_casts in the other overload depend on; a
        // copy into std::exception would lose it.
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return classify(thrown);
    } catch (...) {
        return localData();
    }
}

bool UploadProblem::canRetryAutomatically() const {
    if (std::holds_alternative<Network>(value)) return true;
    // With status 503 this is true, with 403 false. The other cases, Authorization included, hold
    // no status and reach the final false.
    if (const auto* refused = std::get_if<Rejected>(&value)) return isRetriableStatus(refused->status);
    return false;
}

std::string UploadProblem::shortTitle() const {
    if (std::holds_alternative<Network>(value)) return Copy::pick("上传连接中断", "Connection interrupted");
    if (std::holds_alternative<Authorization>(value)) return Copy::pick("需要重新登录", "Sign in again");
    if (std::holds_alternative<LocalData>(value) || std::holds_alternative<MissingLibrary>(value) ||
        std::holds_alternative<SessionFile>(value)) {
        return Copy::pick("上传需要核查", "Upload needs review");
    }
    // Only Rejected is left here, so std::get cannot fail. A case added to the variant without a
    // branch above would make it throw std::bad_variant_access.
    const std::string status = std::to_string(std::get<Rejected>(value).status);
    // A 503 gives "Server unavailable (503)", a 422 gives "Server refused data (422)".
    if (canRetryAutomatically()) return Copy::pick("服务器暂不可用（" + status + "）", "Server unavailable (" + status + ")");
    return Copy::pick("服务器未接受数据（" + status + "）", "Server refused data (" + status + ")");
}

std::string UploadProblem::shortDetail() const {
    // Must come before the retry test below, which is true for Network as well and would replace
    // the connection text with the general one.
    if (std::holds_alternative<Network>(value)) {
        return Copy::pick("数据保留在本机，恢复连接后自动重试。",
                          "Data is safe locally. Retrying when the connection returns.");
    }
    if (std::holds_alternative<Authorization>(value)) {
        return Copy::pick("数据已保存在本机。请退出当前邮箱并重新登录后上传。",
                          "Data is saved on this computer. Sign out, then sign in again.");
    }
    // Network has returned already, so this is true only for a Rejected with a retriable status.
    if (canRetryAutomatically()) {
        return Copy::pick("数据保留在本机，稍后自动重试。", "Data is safe locally. Retrying shortly.");
    }
    // Shared by local data, missing libraries, session files and refusals that are not retried.
    return Copy::pick("已暂停自动重试，数据已保留。无需重采，请联系负责人。",
                      "Auto-retry paused. Data is preserved. Do not re-record; contact the coordinator.");
}

std::string UploadProblem::participantExplanation() const {
    if (std::holds_alternative<Network>(value)) {
        return Copy::pick("上传连接中断，数据仍保存在本机。恢复连接后会自动重试。",
                          "The upload connection was interrupted. Your data is safe locally and will retry "
                          "automatically.");
    }
    if (std::holds_alternative<Authorization>(value)) {
        return Copy::pick("数据已保存在本机。请退出当前邮箱并重新登录后上传。",
                          "Data is saved on this computer. Sign out, then sign in again.");
    }
    if (const auto* missing = std::get_if<MissingLibrary>(&value)) {
        return Copy::Launch::missingLibrary(missing->fileName, missing->packageName, missing->function);
    }
    if (const auto* file = std::get_if<SessionFile>(&value)) {
        const std::string& name = file->relativePath;
        // Puts the reason into the fixed sentence. The frame adds the colon before it and the full
        // stop after it, so the reasons below are passed as fragments without closing punctuation,
        // in both languages.
        const auto explained = [](const std::string& chinese, const std::string& english) {
            return Copy::pick("上传未能完成：" + chinese + "。本地数据已保留。请联系采集负责人核查文件或上传状态，无需重采。",
                              "The upload could not finish: " + english +
                                  ". Your data is preserved locally. Contact the study coordinator to check the files "
                                  "or upload state; do not re-record.");
        };
        // There is no default, which lets the compiler warn about an unhandled enumerator.
        // `unreadable` leaves the switch for the general sentence after it.
        switch (file->why) {
        case SessionFile::Why::link:
            return explained("录制文件夹中的 " + name + " 是一个链接，上传不会读取它",
                             name + " in the recording's folder is a link, which the upload never reads");
        case SessionFile::Why::notRegular:
            return explained("录制文件夹中的 " + name + " 不是普通文件（可能是管道、设备或文件夹），上传不会读取它",
                             name + " in the recording's folder is not a regular file (a FIFO, a device or a "
                                    "folder), which the upload never reads");
        case SessionFile::Why::changed:
            return explained("录制文件夹中的 " + name + " 在上传开始后发生了变化",
                             name + " in the recording's folder changed after the upload began");
        case SessionFile::Why::unreadable: break;
        }
        return explained("无法读取录制文件夹中的 " + name, name + " in the recording's folder cannot be read");
    }
    if (const auto* local = std::get_if<LocalData>(&value)) {
        const auto explained = [](const std::string& chinese, const std::string& english) {
            return Copy::pick("上传未能完成：" + chinese + "。本地数据已保留。请联系采集负责人核查文件或上传状态，无需重采。",
                              "The upload could not finish: " + english +
                                  ". Your data is preserved locally. Contact the study coordinator to check the files "
                                  "or upload state; do not re-record.");
        };
        const std::string& detail = local->detail;
        using Why = LocalData::Why;
        switch (local->why) {
        case Why::foreignRecording:
            return explained("录制不属于采集服务器上你的采集，未发送任何内容（" + detail + "）",
                             "the recording does not belong to your collection at the collection server, so nothing "
                             "of it was sent (" + detail + ")");
        case Why::sessionMissing:
            return explained("找不到录制文件夹 " + detail, "the recording's folder " + detail + " is gone");
        case Why::configUnreadable:
            return explained("无法读取录制的 config.json（" + detail + "）",
                             "the recording's config.json cannot be read (" + detail + ")");
        case Why::recordUnreadable:
            return explained("暂时无法读取上传记录，记录已保留，未发送任何内容（" + detail + "）",
                             "its upload record cannot be read now; the record is kept and nothing was sent (" +
                                 detail + ")");
        case Why::busy:
            return explained("另一个上传正在处理 " + detail + " 中的录制",
                             "another upload of the recording in " + detail + " is running");
        case Why::serverStatus:
            return explained("采集服务器将上传停在 " + detail + "，未达到 training_ready",
                             "the collection server left it at " + detail + ", short of training_ready");
        // Ignores `detail`, which classify leaves empty for this reason.
        case Why::serverAnswer:
            return explained("无法读取采集服务器的答复", "the collection server's answer could not be read");
        // The error's own text stands in both languages, so a Chinese sentence may carry an
        // untranslated reason.
        case Why::other: return explained(detail, detail);
        // Leaves the switch for the sentence below, which names no reason.
        case Why::unnamed: break;
        }
        return Copy::pick("上传未能完成，本地数据已保留。请联系采集负责人核查文件或上传状态，无需重采。",
                          "The upload could not finish. Your data is preserved locally. Contact the study "
                          "coordinator to check the files or upload state; do not re-record.");
    }
    // As in shortTitle, only Rejected can reach this line. The retry test then chooses the
    // promise: 429 says that a retry follows shortly, 413 says that retrying is paused and asks
    // the participant to contact the coordinator.
    const std::string status = std::to_string(std::get<Rejected>(value).status);
    if (canRetryAutomatically()) {
        return Copy::pick("服务器暂时无法处理上传（HTTP " + status + "），稍后会自动重试。本地数据已保留，无需重采。",
                          "The server cannot process the upload yet (HTTP " + status +
                              "). Retrying shortly. Your local data is preserved; do not re-record.");
    }
    return Copy::pick("服务器未接受上传数据（HTTP " + status +
                          "），已暂停自动重试。数据保留在本机，无需重采；请联系采集负责人核查，修复后点击“重试上传”。",
                      "The server did not accept the upload (HTTP " + status +
                          "). Auto-retry is paused and local data is preserved. Do not re-record; contact the study "
                          "coordinator, then choose Retry upload after the issue is fixed.");
}
