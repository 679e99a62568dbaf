/*
 * Leads the participant through two screens in one card: an address is entered and claimed, then
 * the profile found for it is confirmed. primaryTapped serves both, starting the claim on the
 * first and handing out Verified on the second; claimFinished moves between them when a token
 * arrives. screen_, email_, verifiedToken_ and claimPending_ hold the state, render turns it into
 * texts and visible rows, and layoutCard measures and places those rows. finished_ is set before
 * an outcome leaves, so a later tap or close request does not send another.
 */
#include "DavivEruZiv/Onboarding/IdentityWindowController.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QFontMetricsF>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QPushButton>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/CardBackgroundView.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FocusRingOverlay.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DavivEruZiv/Onboarding/OnboardingCardHeights.h"
#include "DavivEruZiv/Windows/DefaultButtonShortcut.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

namespace {

constexpr double cardWidth = 400;
constexpr double margin = 26;
// The card's width less both margins: 400 - 2 * 26 = 348.
constexpr double contentWidth = 348;

// The labels are drawn and measured with the same font functions. If a label used another font
// than layoutCard measures with, its row would come out too short or too tall.
QFont titleFont() { return KitFont::system(17, QFont::Bold); }
QFont bodyFont() { return KitFont::system(13); }
QFont statusFont() { return KitFont::system(12); }
QFont footnoteFont() { return KitFont::system(11); }
QFont smallFont() { return KitFont::system(10.5); }

void setFrame(QWidget* view, double x, double y, double width, double height) {
    DesignKit::setFrame(view, QRectF(x, y, width, height));
}

}  // namespace

// Creates no widgets. content_ stays null until show, which is why the methods that can run
// earlier test it.
IdentityWindowController::IdentityWindowController(ClaimEmail claimEmail, std::function<void()> onCheckForUpdates,
                                                   bool showsUpdateControl, ClientSupportInfo supportInfo,
                                                   std::shared_ptr<ParticipantWindowHost> host,
                                                   std::function<void(const Outcome&)> onOutcome)
    : claimEmail_(std::move(claimEmail)),
      onCheckForUpdates_(std::move(onCheckForUpdates)),
      showsUpdateControl_(showsUpdateControl),
      onOutcome_(std::move(onOutcome)),
      supportInfo_(std::move(supportInfo)),
      host_(host ? std::move(host) : std::make_shared<ParticipantWindowHost>()) {}

IdentityWindowController::~IdentityWindowController() {
    // Later: this may run inside one of the card's own signals.
    if (content_) content_->deleteLater();
}

// Creates the widgets once, mostly without text; render fills them in and is what runs again on a
// change of screen or language. A second call does nothing.
void IdentityWindowController::show() {
    if (content_) return;
    host_->window()->setWindowTitle(q(Copy::IdentityPage::windowTitle()));

    // The height of 420 is a starting value. render runs layoutCard, which sets the real height
    // before the card is presented.
    content_ = new CardBackgroundView(QRectF(0, 0, cardWidth, 420));
    content_->setObjectName("identity-card");
    CardBackgroundView* card = content_;

    logo_ = DesignKit::brandMark(34, card);

    // A QPointer, because the card is deleted later than the controller and could still call back
    // in between.
    const QPointer<IdentityWindowController> self(this);
    languageSelector_ = new LanguageSelector(
        [self] {
            if (self) self->languageChanged();
        },
        card);

    titleLabel_ = DesignKit::label({}, titleFont(), Palette::ink(), Qt::AlignLeft, card);
    titleLabel_->setObjectName("identity-title");

    bodyLabel_ = DesignKit::wrappingLabel({}, bodyFont(), Palette::sub(), 1.4, Qt::AlignLeft, card);
    bodyLabel_->setObjectName("identity-body");

    input_ = new ZoruzoTextField(card);
    input_->setObjectName("identity-email-field");
    // Return in the field and a click on the button share one slot, whose claimPending_ test keeps
    // a second trigger from starting another claim.
    connect(input_, &ZoruzoTextField::returnPressed, this, &IdentityWindowController::primaryTapped);

    profileCard_ = new FlippedView(card);
    profileCard_->setObjectName("identity-profile-card");
    profileCard_->setCornerRadius(10);
    profileCard_->setBorder(1, Palette::line());
    profileCard_->setBackgroundColor(Palette::surface());
    profileLabel_ =
        DesignKit::label({}, KitFont::system(15, QFont::DemiBold), Palette::ink(), Qt::AlignHCenter, profileCard_);
    profileLabel_->setObjectName("identity-profile-label");

    statusLabel_ = DesignKit::wrappingLabel({}, statusFont(), Palette::sub(), 1.35, Qt::AlignLeft, card);
    statusLabel_->setObjectName("identity-status");

    primaryButton_ = new ZoruzoButton({}, ZoruzoButton::Kind::primary, card);
    primaryButton_->setObjectName("identity-primary-action");
    connect(primaryButton_, &ZoruzoButton::clicked, this, &IdentityWindowController::primaryTapped);
    DefaultButtonShortcut::install(card, primaryButton_);

    backButton_ = new ZoruzoButton(q(Copy::IdentityPage::backButton()), ZoruzoButton::Kind::ghost, card);
    backButton_->setObjectName("identity-back");
    backButton_->hide();
    connect(backButton_, &ZoruzoButton::clicked, this, &IdentityWindowController::backTapped);

    updateButton_ = new QPushButton(card);
    updateButton_->setObjectName("identity-check-updates");
    updateButton_->setFlat(true);
    updateButton_->setCursor(Qt::PointingHandCursor);
    // Tab reaches the link too; the ring shows it there.
    new FocusRingOverlay(updateButton_);
    connect(updateButton_, &QPushButton::clicked, this, &IdentityWindowController::checkForUpdatesTapped);

    versionLabel_ = DesignKit::label({}, smallFont(), Palette::sub(), Qt::AlignHCenter, card);
    versionLabel_->setObjectName("identity-app-version");
    // On the link's line: both centred in the row.
    versionLabel_->setAlignment(Qt::AlignCenter);

    footnoteLabel_ = DesignKit::wrappingLabel({}, footnoteFont(), Palette::sub(), 1.4, Qt::AlignLeft, card);
    footnoteLabel_->setObjectName("identity-footnote");

    render();

    // A close request before any outcome is reported as Cancelled and answers false. After an
    // outcome or close(), or once the controller is gone, it answers true without reporting.
    host_->present(card, q(Copy::IdentityPage::windowTitle()),
                   ParticipantWindowHost::Placement::compact(QSizeF(card->size())), [self] {
                       if (!self || self->finished_) return true;
                       self->finished_ = true;
                       // The outcome's receiver may drop this controller.
                       const auto onOutcome = self->onOutcome_;
                       onOutcome(Cancelled{});
                       return false;
                   });
    // render asked for the focus before the card was presented, so it is asked for again here.
    input_->setFocus();
}

void IdentityWindowController::showRetry(const std::string& email, const std::string& message) {
    verifiedToken_.reset();
    screen_ = Screen::email;
    email_ = email;
    setBusy(false);
    // Needs screen_ and email_ to be set already, since it writes email_ into the field. The
    // message follows because its error border depends on the screen.
    render();
    setStatus(message, true);
}

// finished_ comes first, so a close request caused by the dismissal is not reported as Cancelled.
void IdentityWindowController::close() {
    finished_ = true;
    if (content_) host_->dismiss(content_);
}

// Brings the whole card into line with the state, apart from the status line, which callers set
// afterwards through setStatus. Before show there is no card and nothing happens.
void IdentityWindowController::render() {
    if (!content_) return;
    host_->window()->setWindowTitle(q(Copy::IdentityPage::windowTitle()));
    languageSelector_->syncSelection();
    footnoteLabel_->setStyledText(DesignKit::styledText(q(Copy::IdentityPage::footnote()), footnoteFont(),
                                                        Palette::sub(), 1.4, Qt::AlignLeft));
    versionLabel_->setText(q(Copy::IdentityPage::versionLine(supportInfo_.version, supportInfo_.build)));
    if (screen_ == Screen::email) {
        titleLabel_->setText(q(Copy::IdentityPage::windowTitle()));
        setBody(Copy::IdentityPage::emailBody());
        input_->setPlaceholderText(q(Copy::IdentityPage::emailPlaceholder()));
        // Overwrites what is in the field, so typed text has to be in email_ before render is
        // called.
        input_->setText(q(email_));
        input_->show();
        profileCard_->hide();
        primaryButton_->setTitle(q(Copy::IdentityPage::continueButton()));
        backButton_->hide();
        updateButton_->setVisible(showsUpdateControl_);
    } else {
        titleLabel_->setText(q(Copy::IdentityPage::confirmHeading()));
        setBody(Copy::IdentityPage::confirmBody());
        input_->hide();
        profileCard_->show();
        profileLabel_->setText(verifiedToken_ ? q(verifiedToken_->maskedLabel) : QString());
        primaryButton_->setTitle(q(Copy::IdentityPage::confirmButton()));
        backButton_->setTitle(q(Copy::IdentityPage::backButton()));
        backButton_->show();
        updateButton_->hide();
    }
    // Comes before layoutCard, which measures the link with the button's font.
    styleUpdateButton();
    // Hands the flag its own value, so a claim still running keeps the controls disabled. This has
    // to precede the focus calls below, because a disabled widget does not take the focus.
    setBusy(claimPending_);
    layoutCard();
    if (screen_ == Screen::email) {
        input_->setFocus();
    } else if (content_->window()->focusWidget() != backButton_) {
        // The field that held the focus is hidden (and lost it while the
        // claim ran): the page's answer takes it, so that Return confirms at
        // once and the ring shows where the keyboard is.
        primaryButton_->setFocus();
    }
}

void IdentityWindowController::setBody(const std::string& text) {
    bodyLabel_->setStyledText(DesignKit::styledText(q(text), bodyFont(), Palette::sub(), 1.4, Qt::AlignLeft));
}

// An empty text clears the status. The layout runs again each time, because the status height
// changes the card's height and the footnote's place.
void IdentityWindowController::setStatus(const std::string& text, bool isError) {
    if (!content_) return;
    const QColor colour = isError ? Palette::danger() : Palette::sub();
    statusLabel_->setStyledText(DesignKit::styledText(q(text), statusFont(), colour, 1.35, Qt::AlignLeft));
    // An error on the address screen marks the field, a failed claim just as much as a malformed
    // address; the next text that is no error removes the mark.
    input_->setShowsErrorBorder(isError && screen_ == Screen::email);
    layoutCard();
}

// Keeps the flag even when there is no card yet. The language switch stays usable during a claim,
// so render can run while one is pending.
void IdentityWindowController::setBusy(bool busy) {
    claimPending_ = busy;
    if (!content_) return;
    primaryButton_->setEnabled(!busy);
    backButton_->setEnabled(!busy);
    updateButton_->setEnabled(!busy);
    input_->setEnabled(!busy);
}

void IdentityWindowController::styleUpdateButton() {
    // A button takes a single ampersand as a shortcut mark, so the title is escaped before it is
    // set.
    updateButton_->setText(DesignKit::escapedMnemonic(q(Copy::IdentityPage::checkForUpdates())));
    updateButton_->setFont(smallFont());
    // A link: no bezel, the blue text alone; its focus is the overlay's ring.
    updateButton_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; "
                                                "color: %1; }")
                                     .arg(Palette::blue().name()));
}

// Measures the text rows, takes the card's height from OnboardingCardHeights, then places the rows
// from top to bottom. The gaps are added here while the height is worked out there, so a changed
// gap or row has to be changed in both, or the footnote no longer fits the card.
void IdentityWindowController::layoutCard() {
    if (!content_) return;
    const bool confirming = screen_ == Screen::confirm;
    OnboardingCardHeights::IdentityRows rows;
    rows.titleHeight = DesignKit::height(titleLabel_->text(), titleFont(), contentWidth, 1.25);
    rows.bodyHeight = DesignKit::height(bodyLabel_->text(), bodyFont(), contentWidth, 1.4);
    rows.statusHeight = DesignKit::height(statusLabel_->text(), statusFont(), contentWidth, 1.35);
    rows.footnoteHeight = DesignKit::height(footnoteLabel_->text(), footnoteFont(), contentWidth, 1.4);
    rows.profileShown = confirming;
    rows.backShown = confirming;
    const double height = OnboardingCardHeights::identity(rows);

    // Rounded up, so a fractional height does not cut into the last row.
    content_->resize(static_cast<int>(cardWidth), static_cast<int>(std::ceil(height)));
    host_->layout(content_, ParticipantWindowHost::Placement::compact(QSizeF(cardWidth, height)));

    setFrame(logo_, margin, 30, 34, 34);
    setFrame(languageSelector_, 228, 32, 146, 30);
    // y is the top of the next row. With a title of 22 and a body of 36 on the address screen, the
    // body starts at 80 + 22 + 6 = 108, the field at 108 + 36 + 18 = 162, the button at 162 + 40 +
    // 12 = 214 and the version row at 214 + 38 + 10 = 262. Without a status the footnote follows
    // at 262 + 18 + 14 = 294.
    double y = 80;
    setFrame(titleLabel_, margin, y, contentWidth, rows.titleHeight);
    y += rows.titleHeight + 6;
    setFrame(bodyLabel_, margin, y, contentWidth, rows.bodyHeight);
    y += rows.bodyHeight + 18;
    if (confirming) {
        setFrame(profileCard_, margin, y, contentWidth, 46);
        // Relative to the profile card, its parent: 12 + 324 + 12 fills the 348 width, and 13 + 20
        // + 13 the 46 height.
        setFrame(profileLabel_, 12, 13, 324, 20);
        y += 46 + 14;
    } else {
        setFrame(input_, margin, y, contentWidth, 40);
        y += 40 + 12;
    }
    setFrame(primaryButton_, margin, y, contentWidth, 38);
    y += 38;
    if (confirming) {
        y += 8;
        setFrame(backButton_, margin, y, contentWidth, 26);
        y += 26;
    }
    y += 10;
    // isHidden reads the button's own flag and so is right during the first layout, when isVisible
    // would still be false because the card is not on screen.
    if (updateButton_->isHidden()) {
        setFrame(versionLabel_, margin, y, contentWidth, 18);
    } else {
        const QString linkTitle = q(Copy::IdentityPage::checkForUpdates());
        // Measured from the plain title, since the button's own text has its ampersands escaped.
        const double link = std::ceil(QFontMetricsF(updateButton_->font()).horizontalAdvance(linkTitle)) + 4;
        // The version gives way when both do not fit: with a link of 90 it gets at most 348 - 90 -
        // 10 = 248.
        const double version =
            std::min(contentWidth - link - 10,
                     std::ceil(QFontMetricsF(versionLabel_->font()).horizontalAdvance(versionLabel_->text())) + 6);
        // Centres version and link as one group. A version of 110 and a link of 90 take 210 with
        // the gap, so x is 26 + (348 - 210) / 2 = 95 and the link starts at 95 + 110 + 10 = 215.
        const double x = margin + (contentWidth - (link + 10 + version)) / 2;
        setFrame(versionLabel_, x, y, version, 18);
        setFrame(updateButton_, x + version + 10, y, link, 18);
    }
    y += 18;
    // An empty status takes neither a row nor the gap of 12 above it.
    statusLabel_->setVisible(rows.statusHeight > 0);
    if (rows.statusHeight > 0) {
        y += 12;
        setFrame(statusLabel_, margin, y, contentWidth, rows.statusHeight);
        y += rows.statusHeight;
    }
    y += 14;
    setFrame(footnoteLabel_, margin, y, contentWidth, rows.footnoteHeight);
}

// Does nothing once an outcome has left or while a claim is running, so repeated taps cannot start
// a second claim or confirm twice.
void IdentityWindowController::primaryTapped() {
    if (finished_ || claimPending_ || !content_) return;
    if (screen_ == Screen::email) {
        const std::string address = UserPerceivedText::trimmingWhitespaceAndNewlines(input_->text().toStdString());
        // A malformed address is answered on the page and no claim is sent; the text stays in the
        // field for correction.
        if (!OnboardingClient::isPlausibleEmail(address)) {
            const OnboardingError::Case malformed = OnboardingError::MalformedEmail{};
            setStatus(OnboardingError::localizedDescription(malformed, Copy::isChinese()), true);
            return;
        }
        email_ = address;
        // Busy state and status are set before the claim starts, so a result delivered within the
        // call itself is not overwritten by them.
        setBusy(true);
        setStatus(Copy::IdentityPage::claiming(), false);
        // The answer may come after the page has been dropped; it is then ignored.
        const QPointer<IdentityWindowController> self(this);
        claimEmail_(address, [self](ClaimResult result) {
            if (self) self->claimFinished(result);
        });
        return;
    }
    if (!verifiedToken_) return;
    finished_ = true;
    // The outcome's receiver may drop this controller.
    const auto onOutcome = onOutcome_;
    // The token and address are copied into the outcome before the call, so they outlive the
    // controller if the receiver drops it. No member is touched afterwards.
    onOutcome(Verified{*verifiedToken_, email_});
}

void IdentityWindowController::claimFinished(const ClaimResult& result) {
    // Comes first in both cases: the field must be enabled again before it can take the focus.
    setBusy(false);
    if (const auto* error = std::get_if<std::exception_ptr>(&result)) {
        setStatus(describe(*error), true);
        // The field lost the focus while it was disabled; the address may
        // need correcting.
        if (input_) input_->setFocus();
        return;
    }
    verifiedToken_ = std::get<CollectionToken>(result);
    screen_ = Screen::confirm;
    // The token and the screen are set by now, as render reads the masked label from one and picks
    // the rows by the other. The status is cleared after it to remove the progress text.
    render();
    setStatus({}, false);
}

void IdentityWindowController::backTapped() {
    if (screen_ == Screen::confirm) {
        // Dropping the token means a new claim has to succeed before anything can be confirmed.
        // email_ is kept, so the field shows the earlier address for editing.
        verifiedToken_.reset();
        screen_ = Screen::email;
    }
    render();
    setStatus({}, false);
}

void IdentityWindowController::checkForUpdatesTapped() {
    // The callback is optional, and calling an empty std::function would throw.
    if (onCheckForUpdates_) onCheckForUpdates_();
}

void IdentityWindowController::languageChanged() {
    // Saves a half-typed address, which render would otherwise replace with the older email_.
    if (screen_ == Screen::email && input_) email_ = input_->text().toStdString();
    render();
    // The status was set as a finished sentence in the previous language and its cause is not
    // kept, so it is cleared rather than translated.
    setStatus({}, false);
}

// Turns a failed claim into one sentence for the page. An OnboardingError brings its own text in
// the current language; other exceptions are logged and shown as an unreachable server, so
// technical wording stays off the page. A null pointer throws nothing and gets that same general
// text without a log line.
std::string IdentityWindowController::describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const OnboardingError& onboarding) {
        return onboarding.localizedDescription(Copy::isChinese());
    } catch (const std::exception& other) {
        Log::app("onboarding transport failed: " + Log::escaped(other.what()));
    } catch (...) {
        Log::app("onboarding transport failed: unknown error");
    }
    return Copy::IdentityPage::serverUnreachable();
}
