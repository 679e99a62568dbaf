// The participant-window driver of the end-to-end tests, checked against the
// identity coordinator with its live dependencies and the loopback control
// plane: e-mail, profile, acknowledgements, name and a drawn signature reach
// an authorized collection with the fixed plan's frozen task.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <QSettings>

#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/Services/ControlPlaneTransportFactory.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DavivEruZiv/tests/ParticipantWindowDriver.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// Walks one participant from the identity page to an authorized collection, with the real window
// host, coordinator and HTTP transport against a local server process. The server is configured
// and given an invitation first, then the driver works the pages in order: e-mail, profile,
// consent. The coordinator reports back through two callbacks, and the repository is read last for
// the task it ended up with.
TEST(ParticipantWindowDriver, WalksTheLiveIdentityAndConsentPagesToAnAuthorizedCollection) {
    guiTestApplication();
    const TestFolder root;
    const QString settingsPath = QString::fromStdString((root.path / "settings").string());
    // QSettings paths are process-wide and reach only settings objects made after the call, so
    // both formats are redirected before any page or coordinator exists.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsPath);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsPath);
    const LanguageScope language(AppLanguage::english);

    const LoopbackControlPlaneProcess server(serverProgram());
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    // The invited address is lower case while the driver types it in mixed case, so the walk
    // succeeds only if the two are matched regardless of case. Number 7 comes back at the end as
    // the label P007.
    ASSERT_EQ(server.post("/_test/invite",
                          {{"email", "fixed@strict.invalid"}, {"gaze_profile_id", "g-fixed"}, {"participant_no", 7}}),
              200);

    // The same map goes to the services and to the token store's resolve below, so both work from
    // one set of values, with the token file inside the test's folder.
    const CollectionServices::Environment environment{{"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
                                                      {"ZORUZO_DIVOR_TOKEN_FILE", (root.path / "token.json").string()}};
    const CollectionServices services(environment, std::make_shared<URLSessionTransportFactory>());
    LifecycleStore lifecycle;
    CampaignRepository repository(root.path / "data", std::make_shared<InMemoryCollectionCampaignStore>());
    auto host = std::make_shared<ParticipantWindowHost>();
    IdentityConsentCoordinator coordinator(
        lifecycle, repository, 42,
        IdentityConsentCoordinator::Dependencies::live(server.baseURL, CollectionTokenStore::resolve(environment),
                                                       services),
        host);
    // Kept as a list rather than a flag, so that a second authorization would show up in the size
    // check.
    std::vector<AuthorizedCapture> authorized;
    std::optional<IdentityFailureStage> failed;
    coordinator.onAuthorized = [&](const AuthorizedCapture& capture) { authorized.push_back(capture); };
    coordinator.onFailure = [&](const std::exception_ptr&, IdentityFailureStage stage) { failed = stage; };

    coordinator.showIdentity();
    ParticipantWindowDriver driver;
    ASSERT_TRUE(driver.submitEmail("Fixed@Strict.Invalid")) << driver.failure;
    ASSERT_TRUE(driver.confirmProfile()) << driver.failure;
    ASSERT_TRUE(driver.acceptConsent("测试 参与者")) << driver.failure;
    // Either outcome ends the wait, so a reported failure is seen at once instead of after a
    // timeout; the next check tells the two apart.
    ASSERT_TRUE(driver.waitUntil([&] { return !authorized.empty() || failed; }, "the authorization")) << driver.failure;

    ASSERT_FALSE(failed.has_value());
    ASSERT_EQ(authorized.size(), 1u);
    // Both optionals are asserted before the label is read, because dereferencing an empty one is
    // undefined.
    ASSERT_TRUE(repository.value().has_value());
    ASSERT_TRUE(repository.value()->task.has_value());
    EXPECT_EQ(repository.value()->task->participantLabel, "P007");
}

}  // namespace
