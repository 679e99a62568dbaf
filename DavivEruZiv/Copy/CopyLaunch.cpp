/*
 * Supplies the messages shown when collection cannot start or go on, and the notices that ask for
 * a retry. The functions only build text: stopping, retrying or changing page is up to the caller,
 * who must pick the message that fits the failure. Most are fixed pairs given to pick;
 * missingLibrary also works in a file, a package, perhaps a function, and the command from
 * reinstallCommand.
 */
#include "DavivEruZiv/Copy/CopyLaunch.h"

#include "DavivEruZiv/Copy/Copy.h"

namespace Copy::Launch {

std::string unsafeControlPlane() {
    return pick("采集服务器地址不安全，采集不会开始。",
                "The collection server address is not secure, so no collection will start.");
}

std::string persistence() {
    return pick("无法安全读取或保存采集进度，请重新打开 App 后再试。",
                "The collection progress could not be read or saved securely. Reopen the App and try again.");
}

// The text names the three things that may not change after the first assignment. If the
// comparison behind it covers more or fewer fields, both wordings have to follow.
std::string taskConflict() {
    return pick("服务器返回的参与者编号、招募批次或任务方案与本机记录不一致，已停止采集。这些信息在首次分配后不得改变。",
                "The participant number, recruit batch, or task plan returned by the server does not match this "
                "computer, so collection stopped. These fields cannot change after the first assignment.");
}

std::string taskAbsent() {
    return pick("采集服务器的答复中没有为你分配任务，已停止采集。请联系负责人。",
                "The collection server answered without a task for you, so collection stopped. Contact the "
                "coordinator.");
}

std::string profileConflict() {
    return pick("保存的采集档案与服务器返回的档案不一致，已停止采集。",
                "The saved collection profile does not match the profile returned by the server, so collection "
                "stopped.");
}

// This text promises that progress and pending uploads were kept, so it fits only failures that
// leave both in place. identityRetry makes no such promise and asks only for a network check.
std::string workspaceRetry() {
    return pick("暂时无法连接采集服务器。当前进度和待上传数据已保留，请稍后点击任务卡重试。",
                "The collection server is temporarily unavailable. Your progress and pending uploads are safe. Try "
                "the task card again later.");
}

std::string identityRetry() {
    return pick("没能联系上采集服务器。请检查网络后重试。",
                "Could not reach the collection server. Check the network and try again.");
}

std::string identityFailed() {
    return pick("没有完成身份确认，采集不会开始。",
                "Identity was not confirmed, so no collection and no upload will happen.");
}

std::string sessionFailed() {
    return pick("无法向服务器创建采集会话，采集不能开始。",
                "The collection session could not be created on the server, so it cannot start.");
}

std::string consentFailed() {
    return pick("同意记录没有写入服务器，采集不会开始。",
                "The consent record was not written to the server, so the collection will not start.");
}

std::string signedOutElsewhere() {
    return pick("你的登录已在此窗口之外被移除（例如在共用这些文件的另一台电脑上退出了登录），此处的采集已停止。请重新打开 App 并再次登录。",
                "Your sign-in was removed outside this window (for example by a sign-out on another computer that "
                "shares these files), so collection stopped here. Open the App again and sign in again.");
}

std::string consentDeclined() {
    return pick("未同意，无法开始采集。", "You did not agree, so collection cannot start.");
}

// The function name decides between two explanations: a library that opens but lacks something, or
// one that cannot be opened. With "libfoo.so.1", "libfoo1" and "foo_open" the English text says
// that libfoo.so.1 lacks the function foo_open and to reinstall libfoo1. With the last argument
// left out it says that libfoo.so.1 cannot be opened. The remedy is the same in both.
std::string missingLibrary(const std::string& fileName, const std::string& packageName,
                           const std::string& function) {
    // Built once for both branches and both languages, so the command reads the same wherever it
    // appears.
    const std::string command = reinstallCommand(packageName);
    // An empty name must not reach the first text, which would then speak of a function without
    // naming one.
    if (!function.empty()) {
        return pick("这台电脑上的程序库 " + fileName + " 缺少采集所需的函数 " + function +
                        "，采集不会开始。请重新安装软件包 " + packageName + "（" + command + "），然后重新打开 App。",
                    "This computer's library " + fileName + " lacks the function " + function +
                        ", which collection needs, so no collection will start. Reinstall the package " +
                        packageName + " (" + command + "), then open the app again.");
    }
    return pick("这台电脑无法打开采集所需的程序库 " + fileName + "，采集不会开始。请重新安装软件包 " + packageName +
                    "（" + command + "），然后重新打开 App。",
                "This computer cannot open the library " + fileName +
                    ", which collection needs, so no collection will start. Reinstall the package " + packageName +
                    " (" + command + "), then open the app again.");
}

// Only puts the text together; nothing is run here. The package name is appended as given, so it
// must already be the name apt knows, not the library's file name.
std::string reinstallCommand(const std::string& packageName) { return "sudo apt install --reinstall " + packageName; }

}  // namespace Copy::Launch
