#pragma once
// The application's side of software updates: when updating is allowed at all
// (never while a recording or an upload runs), starting the updater once and
// only when first needed, the participant's check-for-updates action, and the
// updater's questions, which pass through the same gate again, so a check the
// updater schedules by itself is refused as well. Main thread only: the gate
// reads main-thread objects.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "DavivEruZiv/Services/UpdaterDriving.h"

class DivorUpdateManager final : public UpdaterDelegate {
public:
    static constexpr std::string_view errorDomain = "com.tandrel.DavozuVuzuVevar.update";
    // The gate was closed: the error every refusal carries.
    static constexpr int pausedErrorCode = 1;

    // Without `onUnavailable` a refusal is shown by presentUnavailable. Without
    // `driver` the installed program's own updater is made on first use.
    explicit DivorUpdateManager(std::function<bool()> mayUpdate,
                                std::function<void(const std::string&)> onUnavailable = nullptr,
                                std::shared_ptr<UpdaterDriving> driver = nullptr);
    DivorUpdateManager(const DivorUpdateManager&) = delete;
    DivorUpdateManager& operator=(const DivorUpdateManager&) = delete;

    // Starts the updater the first time; later calls do nothing.
    void startIfNeeded();
    // The participant's check (menu item or a page's update control): refused
    // with the paused text while the gate is closed, answered with the
    // package-manager text by an updater that does not check itself, and
    // refused with the in-progress text while the updater cannot check.
    void checkForUpdates();

    // The default way to show a refusal: an alert, run through the
    // MessageBox seam, blocking until dismissed.
    static void presentUnavailable(const std::string& text);

    // Only "beta".
    std::set<std::string> allowedChannels() const override;
    void mayPerformUpdateCheck() override;
    void shouldProceedWithUpdate() override;
    void didFinishUpdateCycle(const std::optional<UpdateError>& error) override;

private:
    UpdaterDriving& driver();
    // Throws UpdateError(errorDomain, pausedErrorCode, paused text) while the
    // gate is closed.
    void requireIdle() const;
    void updateCycleDidFinish(const std::optional<UpdateError>& error) const;
    void unavailable(const std::string& text) const;

    std::function<bool()> mayUpdate_;
    std::function<void(const std::string&)> onUnavailable_;
    std::shared_ptr<UpdaterDriving> injectedDriver_;
    std::shared_ptr<UpdaterDriving> driver_;
    bool started_ = false;
};
