#pragma once
// The identity page: the participant enters the invited e-mail address,
// the claim callback asks the server, and the participant confirms the masked
// profile that came back. It never talks to the server itself and reports
// one outcome: `Verified` (the token and the trimmed address) or `Cancelled`
// (the close button before confirming). A controller serves one pass; the
// coordinator makes a new one for the next. While a claim runs only the
// language switch works. Main thread only: the claim's completion must
// arrive on it, and does nothing once the controller is gone.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QObject>
#include <QPointer>

#include "DavivEruZiv/Services/ClientSupportInfo.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"

class CardBackgroundView;
class FlippedView;
class LanguageSelector;
class ParticipantWindowHost;
class QLabel;
class QPushButton;
class WrappingLabel;
class ZoruzoButton;
class ZoruzoTextField;

class IdentityWindowController final : public QObject {
    Q_OBJECT

public:
    // The claim's answer: the collection's token, or why it failed.
    using ClaimResult = std::variant<CollectionToken, std::exception_ptr>;
    using ClaimCompletion = std::function<void(ClaimResult)>;
    using ClaimEmail = std::function<void(const std::string& email, ClaimCompletion completion)>;

    struct Verified {
        CollectionToken token;
        std::string email;
    };
    struct Cancelled {};
    using Outcome = std::variant<Verified, Cancelled>;

    // Without a host the controller makes its own. Shows nothing yet.
    // The e-mail screen offers "Check for Updates" only with
    // `showsUpdateControl` (the installed program).
    IdentityWindowController(ClaimEmail claimEmail, std::function<void()> onCheckForUpdates, bool showsUpdateControl,
                             ClientSupportInfo supportInfo, std::shared_ptr<ParticipantWindowHost> host,
                             std::function<void(const Outcome&)> onOutcome);
    ~IdentityWindowController() override;

    // Builds the card and presents it; once per controller.
    void show();
    // Back on the address screen with `email` in the field and `message` as an error.
    void showRetry(const std::string& email, const std::string& message);
    // No outcome follows; the window hides when the card is the current page.
    void close();

    // The participant-facing text of a failed claim; any error that is not an
    // onboarding refusal is logged and reads as an unreachable server.
    static std::string describe(const std::exception_ptr& error);

private:
    enum class Screen { email, confirm };

    void primaryTapped();
    void backTapped();
    void checkForUpdatesTapped();
    void languageChanged();
    void render();
    void setBusy(bool busy);
    void setStatus(const std::string& text, bool isError);
    void setBody(const std::string& text);
    void styleUpdateButton();
    void layoutCard();
    void claimFinished(const ClaimResult& result);

    ClaimEmail claimEmail_;
    std::function<void()> onCheckForUpdates_;
    bool showsUpdateControl_;
    std::function<void(const Outcome&)> onOutcome_;
    ClientSupportInfo supportInfo_;
    std::shared_ptr<ParticipantWindowHost> host_;
    Screen screen_ = Screen::email;
    std::string email_;
    std::optional<CollectionToken> verifiedToken_;
    bool finished_ = false;
    bool claimPending_ = false;

    // The card and its controls; the controls live and die with the card.
    QPointer<CardBackgroundView> content_;
    FlippedView* logo_ = nullptr;
    LanguageSelector* languageSelector_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    WrappingLabel* bodyLabel_ = nullptr;
    ZoruzoTextField* input_ = nullptr;
    FlippedView* profileCard_ = nullptr;
    QLabel* profileLabel_ = nullptr;
    WrappingLabel* statusLabel_ = nullptr;
    ZoruzoButton* primaryButton_ = nullptr;
    ZoruzoButton* backButton_ = nullptr;
    QPushButton* updateButton_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    WrappingLabel* footnoteLabel_ = nullptr;
};
