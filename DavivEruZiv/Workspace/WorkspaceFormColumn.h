#pragma once
// The right-hand column of the workspace while a card is prepared: what the
// card requires (assigned, not to be changed), one control per field the
// participant reports, an optional note and a confirmation. It keeps the
// answers as the draft of the coming session; the session-setup window
// re-applies card and mode, asks why Start is blocked and, on Start, for
// the answers. The form starts and sends nothing itself.
//
// Answers are kept apart from the controls: a choice is stored as the
// card's option value (the Chinese text), never its title, so every
// rebuild and every language switch selects the same option again, and
// only the owner's draft reset clears them. The content is rebuilt whole
// when the width changes, on apply, and when a choice adds or removes a
// custom input or the hinge detail; everything else updates in place.
// Main thread only.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>

#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Workspace/PreparationFormRules.h"
#include "DavivEruZiv/Workspace/SessionSetupResult.h"
#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Protocol/SessionCard.h"

class QComboBox;
class QScrollArea;

class WorkspaceFormColumn final : public FlippedView {
    Q_OBJECT

public:
    // Builds nothing until the first layout with a width.
    WorkspaceFormColumn(SessionCard card, std::vector<SessionCardAdvisory> advisories, bool cameraIsBuiltIn,
                        QWidget* parent = nullptr);

    // A new presentation: typed texts are taken in first; `resetDraft`
    // clears every answer; a form with a width is rebuilt.
    void apply(const SessionCard& card, std::vector<SessionCardAdvisory> advisories, bool cameraIsBuiltIn,
               bool enabled, std::optional<std::string> disabledHint, bool resetDraft);
    // A hint replaces the intro while disabled; none keeps the stored one.
    void setControlsEnabled(bool enabled, const std::optional<std::string>& disabledHint);

    std::optional<std::string> blockingReason() const;
    WorkspaceStatusLine status() const;
    WorkspaceFormGate gate() const;
    // The answers, only while enabled and nothing blocks.
    std::optional<SessionSetupResult> result(std::chrono::system_clock::time_point now);

    // After every change of an answer or the confirmation, and every rebuild.
    std::function<void()> onValidationChanged;

    const SessionCard& card() const { return card_; }
    bool isEnabled() const { return enabled_; }
    const LabelValues& values() const { return values_; }
    bool acknowledged() const { return acknowledged_; }
    const std::set<LabelField>& customSelections() const { return customSelections_; }
    const std::map<LabelField, std::string>& customDrafts() const { return customDrafts_; }

    // Controls of the current build; null when the build has none.
    QComboBox* choice(LabelField field) const;
    ZoruzoTextField* customInput(LabelField field) const;
    ZoruzoTextField* noteField() const { return noteField_; }
    WrappingCheckbox* acknowledgeBox() const { return acknowledgeBox_; }
    WrappingLabel* introLabel() const { return introLabel_; }
    QScrollArea* scroll() const { return scroll_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    PreparationFormState ruleState() const;
    void rebuild();
    void refreshFormFields(std::optional<LabelField> focus);
    void buildDocument();
    // The hint line: the disabled form's hint, or the report's intro.
    std::string introText() const;
    // The hint line's box at `width`, its text and padding.
    double introBoxHeight(double width) const;
    QWidget* buildFormDocument(double width);
    QWidget* buildTargetSection(double width);
    QWidget* buildActualSection(double width);
    QWidget* buildFieldGrid(double width);
    QWidget* buildFieldCell(const SessionUserField& userField, double width);
    void captureNoteFromField();
    void captureNote(const ZoruzoTextField* field);
    void updateCustomValue(const std::string& text, LabelField field);
    void withdrawConfirmation();
    void choiceChanged(QComboBox* popUp);
    void customTextChanged(ZoruzoTextField* input);
    void noteChanged(ZoruzoTextField* field);
    void acknowledgeToggled();
    void refreshValidation();

    SessionCard card_;
    std::vector<SessionCardAdvisory> advisories_;
    bool cameraIsBuiltIn_;
    bool enabled_ = true;
    LabelValues values_;
    bool acknowledged_ = false;
    std::set<LabelField> customSelections_;
    std::map<LabelField, std::string> customDrafts_;
    std::map<LabelField, QPointer<ZoruzoTextField>> customInputs_;
    std::map<LabelField, QPointer<QComboBox>> choices_;
    QPointer<ZoruzoTextField> noteField_;
    QPointer<WrappingCheckbox> acknowledgeBox_;
    QPointer<WrappingLabel> introLabel_;
    int renderedWidth_ = 0;
    std::optional<std::string> disabledHint_;
    QScrollArea* scroll_;
};
