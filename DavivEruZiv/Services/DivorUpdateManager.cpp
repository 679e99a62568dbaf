/*
 * Puts one gate, the mayUpdate_ callback, in front of both the participant's own check and the
 * questions the updater asks through the delegate methods. A refused check ends as a text handed
 * to unavailable, while a refused question ends as an UpdateError thrown back to its caller. The
 * driver is created on first use and started at most once, so a check made while the gate is
 * closed touches neither.
 */
#include "DavivEruZiv/Services/DivorUpdateManager.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <utility>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Services/SoftwareUpdaterDriver.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/PlainTextAlert.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

std::string pausedText() {
    return Copy::pick("采集或上传期间暂不检查更新。请完成当前操作后重试。",
                      "Updates are paused during collection or upload. Try again after the current operation "
                      "finishes.");
}

std::string packageManagerText() {
    return Copy::pick("本程序由系统的软件包管理器更新，请在那里检查更新。",
                      "This program is updated by the system's package manager. Check for updates there.");
}

std::string inProgressText() {
    return Copy::pick("正在检查更新，请稍候。", "An update check is already in progress. Please wait a moment.");
}

}  // namespace

DivorUpdateManager::DivorUpdateManager(std::function<bool()> mayUpdate,
                                       std::function<void(const std::string&)> onUnavailable,
                                       std::shared_ptr<UpdaterDriving> driver)
    : mayUpdate_(std::move(mayUpdate)), onUnavailable_(std::move(onUnavailable)), injectedDriver_(std::move(driver)) {}

// The choice is made once and kept in driver_, so later calls reach the same updater; an injected
// driver takes precedence over the real one.
UpdaterDriving& DivorUpdateManager::driver() {
    if (!driver_) driver_ = injectedDriver_ ? injectedDriver_ : std::make_shared<SoftwareUpdaterDriver>();
    return *driver_;
}

void DivorUpdateManager::startIfNeeded() {
    if (started_) return;
    // Set before the start, so a call that comes back in while startUpdater runs returns at once.
    started_ = true;
    driver().startUpdater();
}

void DivorUpdateManager::checkForUpdates() {
    // mayUpdate_ must hold a callable, since calling an empty std::function throws
    // std::bad_function_call.
    if (!mayUpdate_()) {
        unavailable(pausedText());
        return;
    }
    startIfNeeded();
    // Asked before canCheckForUpdates, so an installation that a package manager updates gets its
    // own explanation instead of being told to wait.
    if (!driver().checksForUpdates()) {
        unavailable(packageManagerText());
        return;
    }
    if (!driver().canCheckForUpdates()) {
        // The running check is left alone.
        unavailable(inProgressText());
        return;
    }
    driver().checkForUpdates();
}

void DivorUpdateManager::presentUnavailable(const std::string& text) {
    QMessageBox box;
    box.setObjectName("updates-unavailable-alert");
    box.setIcon(QMessageBox::Information);
    box.setWindowModality(Qt::ApplicationModal);
    const QString title = QString::fromStdString(Copy::pick("暂时无法检查更新", "Updates are temporarily unavailable"));
    box.setWindowTitle(title);
    PlainTextAlert::setTexts(box, title, QString::fromStdString(text));
    QPushButton* ok =
        PlainTextAlert::addButton(box, QString::fromStdString(Copy::pick("知道了", "OK")), QMessageBox::AcceptRole);
    ok->setObjectName("updates-unavailable-ok");
    box.setDefaultButton(ok);
    MessageBox::exec(box);
}

std::set<std::string> DivorUpdateManager::allowedChannels() const { return {"beta"}; }

void DivorUpdateManager::mayPerformUpdateCheck() { requireIdle(); }

void DivorUpdateManager::shouldProceedWithUpdate() { requireIdle(); }

void DivorUpdateManager::didFinishUpdateCycle(const std::optional<UpdateError>& error) {
    updateCycleDidFinish(error);
}

// Refuses by throwing, because the delegate methods return nothing; a normal return means the
// updater may go on.
void DivorUpdateManager::requireIdle() const {
    if (!mayUpdate_()) throw UpdateError(std::string(errorDomain), pausedErrorCode, pausedText());
}

// The outcome is only logged: no state changes here, and a failed cycle shows the participant
// nothing.
void DivorUpdateManager::updateCycleDidFinish(const std::optional<UpdateError>& error) const {
    if (!error) {
        Log::app("update cycle finished; checking is available again");
        return;
    }
    Log::app("update cycle finished (" + error->domain + " " + std::to_string(error->code) + "): " + error->what());
}

void DivorUpdateManager::unavailable(const std::string& text) const {
    // An empty callback tests false, which makes the alert the fallback.
    if (onUnavailable_) {
        onUnavailable_(text);
    } else {
        presentUnavailable(text);
    }
}
