/*
 * Wraps each onboarding window controller in a page object that the coordinator can own and drop
 * at will. The factory builds a controller with `new`, hands it to a page, and the page forwards
 * its calls straight to it. Outcomes do not pass through the page: they leave by the callback
 * moved into the controller. Destroying a page only schedules its controller for deletion, so the
 * controller and its callbacks live on until the event loop gets to it.
 */
#include "DavivEruZiv/Onboarding/OnboardingPages.h"

#include <QPointer>

#include "DavivEruZiv/Services/ClientSupportInfo.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Services/ProgramBundle.h"
#include "DivorMacCore/Foundation/HostFacts.h"

namespace {

// A page may be let go from inside one of its own button signals: the
// controller then goes on the next turn of the event loop.
template <class Controller>
class LaterDeleted {
public:
    explicit LaterDeleted(Controller* controller) : controller_(controller) {}
    ~LaterDeleted() {
        // The QPointer turns null if the controller was destroyed some other way first, so nothing
        // is deleted twice. A plain delete here could free the controller while one of its own
        // signal handlers is still on the stack.
        if (controller_) controller_->deleteLater();
    }
    // A destroyed copy would schedule the controller for deletion while the other holder still
    // uses it.
    LaterDeleted(const LaterDeleted&) = delete;
    LaterDeleted& operator=(const LaterDeleted&) = delete;
    Controller* operator->() const { return controller_; }

private:
    QPointer<Controller> controller_;
};

class IdentityWindowPage final : public IdentityPage {
public:
    // Takes over the controller, which must have no other owner.
    explicit IdentityWindowPage(IdentityWindowController* controller) : controller_(controller) {}
    void show() override { controller_->show(); }
    void showRetry(const std::string& email, const std::string& message) override {
        controller_->showRetry(email, message);
    }
    void close() override { controller_->close(); }

private:
    LaterDeleted<IdentityWindowController> controller_;
};

class ConsentWindowPage final : public ConsentPage {
public:
    explicit ConsentWindowPage(ConsentWindowController* controller) : controller_(controller) {}
    void show() override { controller_->show(); }
    void close() override { controller_->close(); }

private:
    LaterDeleted<ConsentWindowController> controller_;
};

}  // namespace

std::unique_ptr<IdentityPage> WindowOnboardingPages::identityPage(
    IdentityWindowController::ClaimEmail claimEmail, std::function<void()> onCheckForUpdates,
    std::shared_ptr<ParticipantWindowHost> host,
    std::function<void(const IdentityWindowController::Outcome&)> onOutcome) {
    // Gathered anew for each page, before the controller is built, because the controller takes it
    // by value.
    ClientSupportInfo support =
        ClientSupportInfo::make(CollectionServices::collectorBuildInfo(), HostFacts::currentMachine());
    // As the workspace's: only the installed program offers the update control.
    return std::make_unique<IdentityWindowPage>(new IdentityWindowController(
        std::move(claimEmail), std::move(onCheckForUpdates), ProgramBundle::current().isInstalled(),
        std::move(support), std::move(host), std::move(onOutcome)));
}

std::unique_ptr<ConsentPage> WindowOnboardingPages::consentPage(ConsentPolicy policy, std::string identityLabel,
                                                                std::shared_ptr<ParticipantWindowHost> host,
                                                                ConsentWindowController::DecisionHandler onDecision) {
    // A null host is passed on as it is; the page adds no window of its own.
    return std::make_unique<ConsentWindowPage>(
        new ConsentWindowController(std::move(policy), std::move(identityLabel), std::move(host),
                                    std::move(onDecision)));
}
