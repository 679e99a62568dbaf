#pragma once
// The consent page: the policy the control plane issued for this collection,
// shown as one bilingual document in the participant window, with a box to
// tick per acknowledgement and, where the policy asks, the legal name and a
// drawn signature. An accept is checked locally with the consent gate.
// Exactly one outcome leaves through `onDecision`: the decision after an
// accept, nothing after a decline or a close request; `close()` ends the
// page without one. The retention option is never chosen here: the decision
// carries the policy's default. Ticks, name and drawing survive every
// rebuild of the page (a language switch keeps them and the same pad).
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>

#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"

class CardBackgroundView;
class ParticipantWindowHost;
class QLabel;
class QScrollArea;
class SignaturePadView;
class WrappingCheckbox;
class ZoruzoButton;
class ZoruzoTextField;

class ConsentWindowController final : public QObject {
    Q_OBJECT

public:
    using DecisionHandler = std::function<void(const std::optional<ConsentDecision>&)>;

    // Without a host the controller makes its own. Shows nothing yet.
    ConsentWindowController(ConsentPolicy policy, std::string identityLabel,
                            std::shared_ptr<ParticipantWindowHost> host, DecisionHandler onDecision);
    ~ConsentWindowController() override;

    // Presents the page; once, after the interface language is set.
    void show();
    // Ends the page without an outcome; the window hides when the page is
    // the current one.
    void close();

    static constexpr double documentWidth = 468;
    static constexpr double cardWidth = 520;

private:
    void renderContent();
    void refreshAcceptButton();
    void placeStatusLine(double height);
    void acknowledgementToggled();
    void nameChanged();
    void signatureChanged();
    void clearSignatureTapped();
    void acceptTapped();
    void declineTapped();
    void languageChanged();
    // Hands out the one outcome; false when one was handed out already.
    bool decide(const std::optional<ConsentDecision>& decision);
    bool nameDemanded() const;
    bool drawingDemanded() const;

    const ConsentPolicy policy_;
    const std::string identityLabel_;
    const DecisionHandler onDecision_;
    const std::shared_ptr<ParticipantWindowHost> host_;
    const std::string selectedRetentionOptionID_;

    QPointer<CardBackgroundView> page_;
    std::vector<std::pair<std::string, WrappingCheckbox*>> acknowledgementBoxes_;
    ZoruzoButton* acceptButton_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QScrollArea* documentArea_ = nullptr;
    double cardHeight_ = 0;
    bool decided_ = false;
    std::set<std::string> acknowledgedPointIDs_;
    std::string signerName_;
    std::string signaturePNGBase64_;
    // Made at the first render that shows a drawing area, then kept.
    QPointer<SignaturePadView> signaturePad_;
    ZoruzoTextField* nameField_ = nullptr;
};
