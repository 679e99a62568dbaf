// The task workspace at the sizes it really takes: its smallest (900x620),
// the sizes it sizes itself to on 1280x720 and 1366x768 screens, and its
// full size, in both languages, in the states whose texts crowd it most,
// the upload card's longest states among them.
// Offscreen, every case is measured: no text cut or under another control
// (every card title of the list too, scrolled out of view or not),
// no word broken inside a tile or the message without a picture, that
// message inside the live area with no line of the guide drawn over it (and
// the camera-off message clear of the guide's outline), the guide in its
// proportions, no control clipped by its
// column, every choice of every drop-down shown whole when chosen, on one
// line or wrapped, never cut.
// On a real X server the same pages, every drop-down showing its widest
// choice, are written to
// build/screenshots/workspace-size-<size>-<scene>-<zh|en>.png, and the
// preparation form once more with a plain wall chosen as the background to
// workspace-size-<size>-preparation-plain-wall-<zh|en>.png.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QComboBox>
#include <QFontMetricsF>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QSettings>
#include <QStyleOptionComboBox>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <QWindow>

#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Copy/CopyLabels.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/DesignKit/BottomUpFrame.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoPopUp.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Onboarding/ConsentWindowController.h"
#include "DavivEruZiv/Onboarding/IdentityWindowController.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Windows/ParticipantWindowSizing.h"
#include "DavivEruZiv/Workspace/PreviewGuideLayout.h"
#include "DavivEruZiv/Workspace/TaskSidebarView.h"
#include "DavivEruZiv/Workspace/UploadCardFace.h"
#include "DavivEruZiv/Workspace/WorkspaceFooterView.h"
#include "DavivEruZiv/Workspace/WorkspaceFormColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceHeaderView.h"
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"
#include "DavivEruZiv/Workspace/WorkspaceNoticeView.h"
#include "DavivEruZiv/Workspace/WorkspacePresentation.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceStatusRules.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "PreviewGuideProbe.h"
#include "ScreenshotSupport.h"
#include "XServerScreen.h"

namespace WorkspaceSizes {

using Date = CardCompletion::Date;
using Tone = CampaignProgressMessage::Tone;

struct Size {
    std::string name;
    QSize size;
};

// The workspace sizes itself from the screen's available area; a bare X
// screen has all of it available.
std::vector<Size> sizes() {
    return {{"900x620", {900, 620}},
            {"928x672", {928, 672}},
            {"screen1280x720", ParticipantWindowSizing::workspaceContentSize(QSize(1280, 720))},
            {"screen1366x768", ParticipantWindowSizing::workspaceContentSize(QSize(1366, 768))},
            {"full", ParticipantWindowSizing::workspaceContentSize(QSize(1920, 1080))}};
}

const Date now = CampaignFixtures::day(14);

// Participant 10: S7 assigns the hinge and asks for eight answers.
SessionTaskSnapshot participantTask(const std::string& code, std::int64_t attempt = 1) {
    SessionTaskSnapshot t = CampaignFixtures::task(code, attempt);
    t.participantNo = 10;
    t.participantLabel = "P010";
    t.rotationSlot = 10;
    return t;
}

// The cards before the current one done, the later ones behind it.
std::vector<TaskCardPresentation> cards(const SessionTaskSnapshot& task, SessionCode current,
                                        const SessionCardState& currentState) {
    std::vector<TaskCardPresentation> shown;
    bool before = true;
    for (const SessionCard& card : task.plan().cards) {
        TaskCardPresentation p;
        p.code = card.code;
        p.title = Copy::isChinese() ? card.titleChinese : card.titleEnglish;
        p.purpose = Copy::isChinese() ? card.purposeChinese : card.purposeEnglish;
        p.dayGroup = card.dayGroup;
        if (card.code == current) {
            before = false;
            p.state = currentState;
        } else if (before) {
            const std::string code = rawValue(card.code);
            p.state = SessionCardState::completed(CampaignFixtures::completion(code, "col_" + code, 1,
                                                                               CampaignFixtures::day(9)));
            p.uploaded = true;
        } else {
            p.state = SessionCardState::locked(SessionCardLock::earlierCard(current));
        }
        shown.push_back(p);
    }
    return shown;
}

CampaignProgressPresentation uploads(int local, int pending) {
    CampaignProgressPresentation p;
    p.localCount = local;
    p.uploadedCount = local - pending;
    p.pendingCount = pending;
    p.target = 8;
    return p;
}

// An upload stopped by a problem, or by none that was named.
CampaignProgressPresentation interrupted(std::optional<UploadProblem> problem) {
    auto p = uploads(4, 2);
    p.uploadInterrupted = true;
    p.uploadProblem = problem;
    return p;
}

// What a session-setup window pushes into its page, without a camera.
struct Scene {
    std::string name;
    std::string code;
    std::function<WorkspaceMode()> mode;
    std::function<CampaignProgressPresentation()> upload;
    bool builtIn = true;
    // The camera the last preparation could not open, as the preview names it.
    std::optional<WorkspacePreviewCamera::Failure> failure = std::nullopt;
};

// The preview's text without a picture, as the window gives it for the scene.
std::string previewMessage(const Scene& scene) {
    return WorkspacePresentation::emptyPreviewMessage(scene.mode(), scene.upload().isExitingAfterUpload, true,
                                                      scene.failure);
}

std::vector<Scene> scenes() {
    return {
        // The earliest start time in the footer, the camera off until the
        // card opens, and a failed upload to retry.
        {"locked-retry", "S5",
         [] {
             return WorkspaceMode::overview(
                 SessionCardState::locked(SessionCardLock::interval(now + std::chrono::minutes(12))));
         },
         [] {
             auto p = uploads(4, 2);
             p.uploadInterrupted = true;
             return p;
         }},
        // No preview, with the diagnostics hint; an error notice with its copy button.
        {"available-unavailable", "S6", [] { return WorkspaceMode::overview(SessionCardState::available()); },
         [] {
             auto p = uploads(4, 2);
             p.message = CampaignProgressMessage{
                 Copy::pick("准备采集失败，请重试。", "Preparing the session failed. Try again."), Tone::error,
                 DiagnosticReceipt{"3f9a1c0e5b7d4e2a8c6f0b1d2e3a4c5f", DiagnosticStage::session, "network", "1.4.0",
                                   "57", Date{std::chrono::seconds{1'772'357'400}}, std::nullopt}};
             return p;
         }},
        // The longest form, with the verifying upload beside it.
        {"preparation", "S7", [] { return WorkspaceMode::preparation(); },
         [] {
             auto p = uploads(6, 1);
             p.activeUpload = CampaignUploadPresentation{6, 10, 10, true};
             return p;
         }},
        // An external camera without a picture: the warning and the message share the area.
        {"external-camera", "S7", [] { return WorkspaceMode::preparation(); }, [] { return uploads(6, 0); }, false},
        {"complete", "S8",
         [] {
             return WorkspaceMode::overview(SessionCardState::completed(
                 CampaignFixtures::completion("S8", "col_8", 1, CampaignFixtures::day(9))));
         },
         [] { return uploads(8, 0); }},
        // The upload card in its longest states: refused with its status,
        // retried later, failed on this computer, offline, signed out.
        {"upload-refused", "S6", [] { return WorkspaceMode::overview(SessionCardState::available()); },
         [] { return interrupted(UploadProblem::rejected(409)); }},
        {"upload-unavailable", "S3",
         [] { return WorkspaceMode::overview(SessionCardState::locked(SessionCardLock::nextCalendarDay(now + std::chrono::hours(10)))); },
         [] { return interrupted(UploadProblem::rejected(503)); }},
        {"upload-failed", "S6", [] { return WorkspaceMode::preparation(); },
         [] { return interrupted(UploadProblem::localData()); }},
        {"upload-offline", "S4", [] { return WorkspaceMode::overview(SessionCardState::available()); },
         [] { return interrupted(UploadProblem::network()); }},
        {"upload-sign-in", "S2", [] { return WorkspaceMode::overview(SessionCardState::available()); },
         [] {
             auto p = interrupted(UploadProblem::authorization());
             p.uploadRequiresSignIn = true;
             return p;
         }},
        // "Prepare S1" met a camera the participant may not open:
        // the notice and the preview say why, the footer and the form's hint
        // that the preparation did not succeed.
        {"camera-denied-failed", "S1", [] { return WorkspaceMode::overview(SessionCardState::available()); },
         [] {
             auto p = uploads(0, 0);
             p.message = CampaignProgressMessage::worded(
                 [] { return CameraFailurePresentation::text(CaptureErrorReason::cameraPermissionDenied); },
                 Tone::error);
             return p;
         },
         true, WorkspacePreviewCamera::Failure{CaptureErrorReason::cameraPermissionDenied, std::nullopt, {}}},
    };
}

struct Case {
    std::string name;
    Size size;
    AppLanguage language;
    Scene scene;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Size& size : sizes()) {
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
            for (const Scene& scene : scenes()) {
                std::string name = size.name + "_" + (language == AppLanguage::chinese ? "zh" : "en") + "_" + scene.name;
                for (char& c : name) {
                    if (c == '-') c = '_';
                }
                all.push_back({name, size, language, scene});
            }
        }
    }
    return all;
}

std::string fileName(const Case& c, const std::string& detail = {}) {
    return "workspace-size-" + c.size.name + "-" + c.scene.name + (detail.empty() ? "" : "-" + detail) +
           (c.language == AppLanguage::chinese ? "-zh.png" : "-en.png");
}

// The preparation form's pages are also shot with the background chosen as
// a plain wall, the choice that used to be cut, scrolled into view.
constexpr const char* plainWallDetail = "plain-wall";

std::vector<std::string> screenshotFiles(const Case& c) {
    std::vector<std::string> files{fileName(c)};
    if (c.scene.name == "preparation") files.push_back(fileName(c, plainWallDetail));
    return files;
}

// The page as the window would present the scene; what the footer, the
// upload card and the task list were told.
struct PresentedPage {
    std::unique_ptr<WorkspaceLayoutView> page;
    WorkspaceFooterFace footer;
    UploadCardFace upload;
    SessionTaskSnapshot task;
    // The card is locked or complete: the camera is off and says so.
    bool cameraOff = false;
};

// Puts the page where it is drawn, at its size.
using Placing = std::function<void(WorkspaceLayoutView&)>;

PresentedPage present(const Scene& scene, const Placing& place) {
    const SessionTaskSnapshot task = participantTask(scene.code);
    const SessionCard card = task.card().value();
    const WorkspaceMode mode = scene.mode();
    const CampaignProgressPresentation upload = scene.upload();
    PresentedPage shown;
    shown.page = std::make_unique<WorkspaceLayoutView>(
        card, task, ClientSupportInfo{"1.4.0", "57", "ThinkPad X1 Carbon Gen 11", "Debian GNU/Linux 12 (bookworm)"},
        [] {});
    WorkspaceLayoutView& page = *shown.page;
    place(page);
    page.header()->apply(card, task, true, false);
    TaskSidebarView* sidebar = page.sidebar();
    sidebar->setCard(card);
    sidebar->setTask(task);
    const SessionCardState* state = mode.overviewState();
    sidebar->setTaskCards(cards(task, card.code, state ? *state : SessionCardState::available()));
    sidebar->setUploadPresentation(upload);
    sidebar->setPreparing(mode.isPreparation());
    sidebar->setActionsEnabled(!mode.isPreparation());
    sidebar->rebuild();
    page.notice()->apply(card, WorkspaceStatusRules::normalizedStatusMessage(upload, true));
    page.preview()->apply(nullptr, scene.builtIn, previewMessage(scene),
                          scene.failure ? scene.failure->camera : std::nullopt);
    // What the window reads for the hint, as for its footer and button.
    const bool lastPreparationFailed =
        WorkspaceStatusRules::lastPreparationFailed(WorkspaceStatusState{card, mode, false, false, upload, {}});
    page.form()->apply(card, {}, scene.builtIn, mode.isPreparation(),
                       WorkspacePresentation::formDisabledHint(card, mode, false, lastPreparationFailed), true);
    const WorkspaceStatusState status{card, mode, false, false, upload, page.form()->gate()};
    shown.footer = *WorkspaceStatusRules::footer(status);
    page.footer()->apply(shown.footer);
    shown.upload = UploadCardFace::of(upload);
    shown.task = task;
    shown.cameraOff = state && (state->isCompleted() || !state->isAvailable());
    // Old form documents go on a later turn.
    QCoreApplication::processEvents();
    return shown;
}

// The page alone, at the case's size.
PresentedPage present(const Case& c) {
    return present(c.scene, [&](WorkspaceLayoutView& page) {
        page.setGeometry(0, 0, c.size.size.width(), c.size.size.height());
        page.show();
    });
}

// Measuring what is on the page.

bool shows(const QWidget* widget, const QWidget* page) { return widget->isVisibleTo(page); }

// The part of the widget its ancestors up to the page leave visible, in the page.
QRect visibleRect(const QWidget* widget, const QWidget* page, QRect local) {
    QRect visible(widget->mapTo(page, local.topLeft()), local.size());
    for (const QWidget* up = widget->parentWidget(); up && up != page; up = up->parentWidget()) {
        visible &= QRect(up->mapTo(page, QPoint(0, 0)), up->size());
    }
    return visible & page->rect();
}

QRect visibleRect(const QWidget* widget, const QWidget* page) { return visibleRect(widget, page, widget->rect()); }

// The lines a wrapping label sets, with the offset each starts at.
std::vector<std::pair<int, QRectF>> lines(const WrappingLabel* label) {
    std::vector<std::pair<int, QRectF>> found;
    QTextDocument* document = label->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QPointF origin = document->documentLayout()->blockBoundingRect(block).topLeft();
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            found.emplace_back(block.position() + layout->lineAt(i).textStart(),
                               layout->lineAt(i).naturalTextRect().translated(origin));
        }
    }
    return found;
}

// Where a text widget's text is drawn, in its own coordinates.
QRect textArea(const QWidget* widget) {
    if (const auto* label = qobject_cast<const SingleLineLabel*>(widget)) {
        // As wide as the shown text, where the alignment puts it.
        const QRectF line = label->textRect();
        const double width = std::min(QFontMetricsF(label->font()).horizontalAdvance(label->shownText()), line.width());
        double x = line.x();
        if (label->alignment() & Qt::AlignRight) x = line.right() - width;
        if (label->alignment() & Qt::AlignHCenter) x = line.center().x() - width / 2;
        return QRectF(x, line.y(), width, line.height()).toAlignedRect();
    }
    if (const auto* label = qobject_cast<const WrappingLabel*>(widget)) {
        QRectF area;
        for (const auto& [start, line] : lines(label)) area |= line;
        return area.toAlignedRect() & label->rect();
    }
    return widget->rect();
}

QString describe(const QWidget* widget, const QWidget* page) {
    QString text;
    if (const auto* label = qobject_cast<const SingleLineLabel*>(widget)) text = label->text();
    if (const auto* label = qobject_cast<const WrappingLabel*>(widget)) text = label->text();
    if (const auto* field = qobject_cast<const QLineEdit*>(widget)) text = field->placeholderText();
    if (const auto* kit = qobject_cast<const ZoruzoButton*>(widget)) {
        text = kit->title();
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text = button->text();
    }
    const QRect r = visibleRect(widget, page);
    return QString("%1 \"%2\" at %3,%4 %5x%6")
        .arg(widget->objectName().isEmpty() ? widget->metaObject()->className() : widget->objectName(),
             text.left(40))
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height());
}

std::vector<QWidget*> textWidgets(QWidget* page) {
    std::vector<QWidget*> found;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        if (!shows(widget, page) || visibleRect(widget, page).isEmpty()) continue;
        const bool text = qobject_cast<SingleLineLabel*>(widget) || qobject_cast<WrappingLabel*>(widget) ||
                          qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
                          qobject_cast<QLineEdit*>(widget);
        // A combo box's own line edit is the combo box.
        if (text && !qobject_cast<QComboBox*>(widget->parentWidget())) found.push_back(widget);
    }
    return found;
}

// A text drawn short of its whole: one line cut within its width (a text
// field's placeholder too), or more lines than the wrapping label is high.
bool isCut(QWidget* widget) {
    if (const auto* field = qobject_cast<ZoruzoTextField*>(widget)) {
        return field->shownPlaceholder() != field->placeholderText();
    }
    if (const auto* label = qobject_cast<SingleLineLabel*>(widget)) return label->shownText() != label->text();
    if (auto* wrapping = qobject_cast<WrappingLabel*>(widget)) {
        QTextDocument document;
        WrappingLabel::typeset(document, wrapping->styledText());
        document.setTextWidth(wrapping->width());
        return document.size().height() > wrapping->height() + 1;
    }
    if (const auto* button = qobject_cast<ZoruzoButton*>(widget)) return button->shownTitle() != button->title();
    return false;
}

// Every text shows whole: one line within its width, wrapped lines within
// the label's height.
std::vector<std::string> cutTexts(QWidget* page) {
    std::vector<std::string> faults;
    for (QWidget* widget : textWidgets(page)) {
        // The profile's and the support card's values are cut by design,
        // their tool tips whole.
        const bool cutByDesign =
            widget->objectName() == "workspace-profile-value" || widget->objectName() == "workspace-support-value";
        if (!cutByDesign && isCut(widget)) faults.push_back("cut: " + describe(widget, page).toStdString());
    }
    return faults;
}

// Every card of the plan has its row, whose title shows whole inside it,
// wherever the list is scrolled.
std::vector<std::string> cutCardTitles(WorkspaceLayoutView& page, const SessionTaskSnapshot& task) {
    std::vector<std::string> faults;
    for (const SessionCard& card : task.plan().cards) {
        const std::string code = rawValue(card.code);
        auto* row = page.sidebar()->findChild<QWidget*>(q("setup-task-" + code));
        auto* title = row ? row->findChild<QWidget*>("setup-task-title") : nullptr;
        if (!title) {
            faults.push_back("no title for " + code);
            continue;
        }
        const QString expected =
            q(code) + QStringLiteral(" \u00B7 ") + q(Copy::isChinese() ? card.titleChinese : card.titleEnglish);
        QString text;
        if (const auto* label = qobject_cast<SingleLineLabel*>(title)) text = label->text();
        if (const auto* label = qobject_cast<WrappingLabel*>(title)) text = label->text();
        if (text != expected) faults.push_back("title of " + code + " reads \"" + text.toStdString() + "\"");
        if (isCut(title)) faults.push_back("cut: " + describe(title, &page).toStdString());
        if (!row->rect().contains(QRect(title->mapTo(row, QPoint(0, 0)), title->size()))) {
            faults.push_back("title outside its row: " + describe(title, &page).toStdString());
        }
    }
    return faults;
}

bool contains(const QWidget* ancestor, const QWidget* widget) {
    return ancestor == widget || ancestor->isAncestorOf(widget);
}

// No text lies under another text or control.
std::vector<std::string> overlaps(QWidget* page) {
    std::vector<std::string> faults;
    const std::vector<QWidget*> widgets = textWidgets(page);
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        for (std::size_t j = i + 1; j < widgets.size(); ++j) {
            if (contains(widgets[i], widgets[j]) || contains(widgets[j], widgets[i])) continue;
            const QRect a = visibleRect(widgets[i], page, textArea(widgets[i]));
            const QRect b = visibleRect(widgets[j], page, textArea(widgets[j]));
            if (a.intersects(b)) {
                faults.push_back("overlap: " + describe(widgets[i], page).toStdString() + " and " +
                                 describe(widgets[j], page).toStdString());
            }
        }
    }
    return faults;
}

// A tile's sentence, and the message without a picture, breaks between
// words (or between Chinese characters), never inside a word.
std::vector<std::string> brokenWords(WorkspaceLayoutView& view) {
    QWidget* page = &view;
    std::vector<std::string> faults;
    std::vector<QWidget*> tiles;
    for (QWidget* cell : page->findChildren<QWidget*>("setup-requirement-cell")) tiles.push_back(cell);
    for (QWidget* label : view.preview()->distanceCard()->findChildren<WrappingLabel*>()) tiles.push_back(label);
    if (!view.preview()->unavailable()->isHidden()) tiles.push_back(view.preview()->unavailable());
    for (QWidget* tile : tiles) {
        QList<WrappingLabel*> labels = tile->findChildren<WrappingLabel*>();
        if (auto* self = qobject_cast<WrappingLabel*>(tile)) labels.push_back(self);
        for (WrappingLabel* label : labels) {
            const QString text = label->document()->toPlainText();
            QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
            for (const auto& [start, line] : lines(label)) {
                if (start == 0 || text.at(start - 1) == QChar::ParagraphSeparator || text.at(start - 1) == '\n') {
                    continue;
                }
                breaks.setPosition(start);
                if (!breaks.isAtBoundary()) {
                    faults.push_back("word broken at " + std::to_string(start) + ": " +
                                     describe(label, page).toStdString());
                }
            }
        }
    }
    return faults;
}

// Without a picture the message stays inside the live area and clear of the
// chip and the banners, and no line of the guide is drawn over it; the
// camera-off message of a locked or complete card keeps clear of the
// guide's outline itself. The guide keeps its proportions.
std::vector<std::string> previewFaults(WorkspaceLayoutView& page, bool cameraOff) {
    std::vector<std::string> faults;
    WorkspacePreviewColumn* column = page.preview();
    QWidget* live = column->live();
    const QRect liveRect = visibleRect(live, &page);
    WrappingLabel* message = column->unavailable();
    if (!message->isHidden()) {
        const QRect text = visibleRect(message, &page, textArea(message));
        const QRect whole(message->mapTo(&page, QPoint(0, 0)), message->size());
        if (!liveRect.contains(whole)) faults.push_back("message outside the live area");
        for (QWidget* other : {static_cast<QWidget*>(column->cameraChip()->parentWidget()),
                               static_cast<QWidget*>(column->instruction()),
                               static_cast<QWidget*>(column->cameraError())}) {
            if (!other->isHidden() && text.intersects(visibleRect(other, &page))) {
                faults.push_back("message under " + describe(other, &page).toStdString());
            }
        }
    }
    const QRectF drawn = column->drawnGuide();
    if (!message->isHidden() && !drawn.isEmpty()) {
        // The overlay covers the live area: its coordinates are the message's parent's.
        const QRect text = textArea(message).translated(message->pos());
        const auto where = [&] {
            return QString("text at %1,%2 %3x%4, guide at %5,%6 %7x%8")
                .arg(text.x())
                .arg(text.y())
                .arg(text.width())
                .arg(text.height())
                .arg(drawn.x())
                .arg(drawn.y())
                .arg(drawn.width())
                .arg(drawn.height())
                .toStdString();
        };
        if (cameraOff && !PreviewGuideProbe::clearOfOutline(text, drawn)) {
            faults.push_back("message on the guide's outline: " + where());
        }
        if (PreviewGuideProbe::strokedPixels(PreviewGuideProbe::strokes(column->guide()), text) > 0) {
            faults.push_back("guide drawn over the message: " + where());
        }
    }
    // The face guide is whole and uncovered, and large enough to frame a
    // face: only a message without a picture may take its place, whole.
    if (drawn.isEmpty()) {
        if (message->isHidden()) faults.push_back("no guide");
        return faults;
    }
    const auto guideText = [&] {
        return QString("guide at %1,%2 %3x%4").arg(drawn.x()).arg(drawn.y()).arg(drawn.width()).arg(drawn.height())
            .toStdString();
    };
    if (drawn.width() > PreviewGuideLayout::widestProportion * drawn.height() + 0.01) {
        faults.push_back("guide squashed: " + guideText());
    }
    if (!QRectF(live->rect()).contains(drawn)) faults.push_back("guide outside the live area: " + guideText());
    const QRectF stroked = drawn.adjusted(-PreviewGuideLayout::outlineWidth, -PreviewGuideLayout::outlineWidth,
                                          PreviewGuideLayout::outlineWidth, PreviewGuideLayout::outlineWidth);
    for (QWidget* cover : {static_cast<QWidget*>(column->cameraChip()->parentWidget()),
                           static_cast<QWidget*>(column->instruction()), static_cast<QWidget*>(column->cameraError())}) {
        if (!cover->isHidden() && stroked.intersects(QRectF(cover->geometry()))) {
            faults.push_back("guide under " + describe(cover, &page).toStdString() + ": " + guideText());
        }
    }
    // The built-in warning, shown only where Start is refused anyway, may leave it smaller.
    constexpr double smallestUsefulGuide = 70;
    if (column->cameraError()->isHidden() && drawn.height() < smallestUsefulGuide) {
        faults.push_back("guide too small to frame a face: " + guideText());
    }
    return faults;
}

// No control is clipped sideways by what holds it: the pop-ups keep both
// borders (only scrolling may hide a part of them, from above or below).
std::vector<std::string> clippedControls(WorkspaceLayoutView& page) {
    std::vector<std::string> faults;
    for (QComboBox* box : page.form()->findChildren<QComboBox*>()) {
        if (!shows(box, &page)) continue;
        const QRect whole(box->mapTo(&page, QPoint(0, 0)), box->size());
        const QRect visible = visibleRect(box, &page);
        if (!visible.isEmpty() && (visible.left() != whole.left() || visible.right() != whole.right())) {
            faults.push_back("clipped: " + describe(box, &page).toStdString());
        }
    }
    return faults;
}

// Every item of every drop-down, chosen in turn, is drawn whole: its text
// set on lines each within the field the style draws the value in, as many
// as the field is high, never cut with an ellipsis, so that a participant
// reads the answer they chose without hovering over it.
std::vector<std::string> cutChoices(WorkspaceLayoutView& page) {
    std::vector<std::string> faults;
    for (ZoruzoPopUp* box : page.form()->findChildren<ZoruzoPopUp*>()) {
        if (!shows(box, &page)) continue;
        QStyleOptionComboBox option;
        option.initFrom(box);
        option.editable = box->isEditable();
        option.frame = box->hasFrame();
        option.subControls = QStyle::SC_All;
        const QRect field =
            box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
        const double room = field.width() - 2;
        const QFontMetricsF metrics(box->font());
        const int chosen = box->currentIndex();
        for (int i = 0; i < box->count(); ++i) {
            box->setCurrentIndex(i);
            const QString text = box->itemText(i);
            const QStringList lines = box->shownLines();
            double widest = 0;
            for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line.trimmed()));
            const double height = metrics.lineSpacing() * static_cast<double>(lines.size());
            if (lines.join(QString()) != text || widest > room || height > field.height()) {
                faults.push_back("choice cut: " + box->objectName().toStdString() + " \"" + text.toStdString() +
                                 "\" drawn as \"" + lines.join("|").toStdString() + "\", " + std::to_string(widest) +
                                 " px in " + std::to_string(room) + ", " + std::to_string(height) + " px high in " +
                                 std::to_string(field.height()));
            }
        }
        box->setCurrentIndex(chosen);
    }
    return faults;
}

// A button sized for its title keeps the kit's padding on both sides.
std::vector<std::string> crampedButtons(WorkspaceLayoutView& page) {
    std::vector<std::string> faults;
    auto* upload = page.findChild<QPushButton*>("workspace-upload-action");
    if (upload && shows(upload, &page)) {
        const double title = QFontMetricsF(upload->font()).horizontalAdvance(upload->text());
        if (title + 2 * ZoruzoButton::titleInset > upload->width()) {
            faults.push_back("cramped: " + describe(upload, &page).toStdString());
        }
    }
    return faults;
}

std::vector<std::string> faults(const PresentedPage& shown) {
    WorkspaceLayoutView& page = *shown.page;
    std::vector<std::string> all;
    for (auto found : {cutTexts(&page), overlaps(&page), brokenWords(page), previewFaults(page, shown.cameraOff),
                       clippedControls(page), cutChoices(page), crampedButtons(page)}) {
        all.insert(all.end(), found.begin(), found.end());
    }
    const std::vector<std::string> titles = cutCardTitles(page, shown.task);
    all.insert(all.end(), titles.begin(), titles.end());
    // The note's example shows whole wherever the form is scrolled: in the
    // field, or under it where the field is too narrow for it.
    if (ZoruzoTextField* note = page.form()->noteField()) {
        if (note->shownPlaceholder() != note->placeholderText()) {
            all.push_back("note placeholder cut: \"" + note->shownPlaceholder().toStdString() + "\" in " +
                          std::to_string(note->width()) + " px");
        }
        const QString example = q(Copy::Setup::notePlaceholder(page.form()->card()));
        auto* under = page.form()->findChild<WrappingLabel*>("session-note-example");
        if (note->placeholderText() != example && (under == nullptr || under->text() != example)) {
            all.push_back("note example missing: \"" + example.toStdString() + "\"");
        }
    }
    // The status and the note show whole, whatever the footer had to do for them.
    if (page.footer()->status()->text() != q(shown.footer.status.text)) all.push_back("status cut");
    if (page.footer()->note()->text() != q(shown.footer.note)) {
        all.push_back("note cut: " + page.footer()->note()->text().toStdString());
    }
    // The upload card holds its whole texts (what is drawn of them is measured above).
    TaskSidebarView* sidebar = page.sidebar();
    const auto text = [](const QWidget* label) {
        if (const auto* single = qobject_cast<const SingleLineLabel*>(label)) return single->text();
        if (const auto* wrapping = qobject_cast<const WrappingLabel*>(label)) return wrapping->text();
        return QString();
    };
    if (text(sidebar->uploadTitleLabel()) != q(shown.upload.title)) all.push_back("upload title not set whole");
    if (text(sidebar->uploadDetailLabel()) != q(shown.upload.detail)) all.push_back("upload detail not set whole");
    return all;
}

// With a camera's session in place of the message: the guide whole,
// uncovered and of a useful size. The column is given back its picture-less
// state afterwards.
std::vector<std::string> cameraFaults(const PresentedPage& shown, const Scene& scene) {
    WorkspacePreviewColumn* column = shown.page->preview();
    column->apply(std::make_shared<ScriptedCamera>(CameraInfo{}), scene.builtIn, "");
    std::vector<std::string> faults;
    for (const std::string& fault : previewFaults(*shown.page, false)) faults.push_back("with a camera: " + fault);
    for (const std::string& fault : overlaps(shown.page.get())) faults.push_back("with a camera: " + fault);
    column->apply(nullptr, scene.builtIn, previewMessage(scene), scene.failure ? scene.failure->camera : std::nullopt);
    return faults;
}

}  // namespace WorkspaceSizes

class WorkspaceFits : public testing::TestWithParam<WorkspaceSizes::Case> {};

TEST_P(WorkspaceFits, Case) {
    const WorkspaceSizes::Case& c = GetParam();
    Palette::installLightAppearance(guiTestApplication());
    LanguageScope language(c.language);
    const WorkspaceSizes::PresentedPage shown = WorkspaceSizes::present(c);
    ASSERT_EQ(shown.page->size(), c.size.size);
    for (const std::string& fault : WorkspaceSizes::faults(shown)) ADD_FAILURE() << fault;
    for (const std::string& fault : WorkspaceSizes::cameraFaults(shown, c.scene)) ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(WorkspaceSizes, WorkspaceFits, testing::ValuesIn(WorkspaceSizes::cases()),
                         [](const testing::TestParamInfo<WorkspaceSizes::Case>& c) { return c.param.name; });

namespace WorkspaceSizes {

constexpr const char* childRole = "DIVOR_WORKSPACE_SIZES_SCREENSHOT_CHILD";

void writeScreenshot(const Case& c) {
    LanguageScope language(c.language);
    const PresentedPage shown = present(c);
    WorkspaceLayoutView& page = *shown.page;
    // Each drop-down shows its widest choice, the one that crowds it most.
    for (ZoruzoPopUp* box : page.form()->findChildren<ZoruzoPopUp*>()) {
        const QFontMetricsF metrics(box->font());
        int widest = 0;
        for (int i = 1; i < box->count(); ++i) {
            if (metrics.horizontalAdvance(box->itemText(i)) > metrics.horizontalAdvance(box->itemText(widest))) {
                widest = i;
            }
        }
        box->setCurrentIndex(widest);
    }
    page.activateWindow();
    if (!page.windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(page.windowHandle(), QEvent::Expose));
    }
    const auto save = [&](const std::string& name) {
        page.repaint();
        const QPixmap shot = page.screen()->grabWindow(page.winId());
        ASSERT_EQ(shot.size(), c.size.size);
        std::filesystem::create_directories(ScreenshotSupport::folder());
        ASSERT_TRUE(shot.save(q((ScreenshotSupport::folder() / name).string())));
    };
    save(fileName(c));
    if (c.scene.name != "preparation") return;
    auto* background = page.form()->findChild<ZoruzoPopUp*>("setup-choice-background");
    ASSERT_NE(background, nullptr);
    const int plainWall = background->findText(q(Copy::Labels::optionTitle("普通墙面/简洁背景")));
    ASSERT_GE(plainWall, 0);
    background->setCurrentIndex(plainWall);
    page.form()->scroll()->ensureWidgetVisible(background);
    save(fileName(c, plainWallDetail));
}

}  // namespace WorkspaceSizes

TEST(WorkspaceSizeScreenshots, EverySizeInBothLanguagesOnARealXServer) {
    using namespace WorkspaceSizes;
    if (std::getenv(WorkspaceSizes::childRole)) {
        QApplication& application = guiTestApplication();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        Palette::installLightAppearance(application);
        for (const Case& c : cases()) {
            SCOPED_TRACE(c.name);
            writeScreenshot(c);
        }
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    for (const Case& c : cases()) {
        for (const std::string& file : screenshotFiles(c)) std::filesystem::remove(ScreenshotSupport::folder() / file);
    }
    EXPECT_EQ(ScreenshotSupport::runSelfOnDisplay(xvfb.displayName(),
                                                  "WorkspaceSizeScreenshots.EverySizeInBothLanguagesOnARealXServer",
                                                  WorkspaceSizes::childRole),
              0);
    for (const Case& c : cases()) {
        for (const std::string& file : screenshotFiles(c)) {
            SCOPED_TRACE(file);
            const QImage shot(q((ScreenshotSupport::folder() / file).string()));
            ASSERT_EQ(shot.size(), c.size.size);
            // The sidebar's brand mark came back from the server: something was drawn.
            EXPECT_EQ(shot.pixelColor(18 + 5, 17 + 17).rgb(), Palette::blue().rgb());
        }
    }
}

// The real window on screens of each size: on an Xvfb whose screen is that
// size, the participant window, as the X server holds it, lies whole inside
// the screen's available area in both languages, with the workspace (the
// locked card the preview opens on, and the longest form) passing every
// check above at the size the window gave it, and the identity and consent
// pages too. The window, menu bar and all, is written to
// build/screenshots/workspace-window-<screen>-<scene>-<zh|en>.png, the form
// once more with a plain wall chosen (…-preparation-plain-wall-…).
namespace WorkspaceSizes {

struct Screen {
    std::string name;
    QSize size;
};

void PrintTo(const Screen& s, std::ostream* out) { *out << s.name; }

std::vector<Screen> screens() {
    return {{"Screen900x620", {900, 620}},
            {"Screen928x672", {928, 672}},
            {"Screen1280x720", {1280, 720}},
            {"Screen1366x768", {1366, 768}},
            {"Screen1920x1080", {1920, 1080}}};
}

std::vector<Scene> windowScenes() {
    std::vector<Scene> chosen;
    for (const Scene& scene : scenes()) {
        if (scene.name == "locked-retry" || scene.name == "preparation") chosen.push_back(scene);
    }
    return chosen;
}

std::string windowShot(const Screen& screen, const std::string& scene, AppLanguage language) {
    return "workspace-window-" + screen.name + "-" + scene + (language == AppLanguage::chinese ? "-zh.png" : "-en.png");
}

std::vector<std::string> windowShots(const Screen& screen) {
    std::vector<std::string> files;
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        for (const Scene& scene : windowScenes()) {
            files.push_back(windowShot(screen, scene.name, language));
            files.push_back(windowShot(screen, scene.name + "-camera", language));
        }
        files.push_back(windowShot(screen, std::string("preparation-") + plainWallDetail, language));
    }
    return files;
}

// Where the X server holds the top-level window (no window manager: its
// parent is the root); none without X.
std::optional<QRect> serverGeometry(const QWidget& window) {
    xcb_connection_t* c = XServerScreen::connection();
    if (c == nullptr) return std::nullopt;
    const auto geometry = XServerScreen::own(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(window.winId())), nullptr));
    if (!geometry) return std::nullopt;
    return QRect(geometry->x, geometry->y, geometry->width, geometry->height);
}

std::string text(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " + std::to_string(r.x()) + "," +
           std::to_string(r.y());
}

// The whole window on the screen: as Qt has it (frame included) and as the
// X server holds it.
void expectOnScreen(QMainWindow& window, const std::string& what) {
    if (!window.windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(window.windowHandle(), QEvent::Expose)) << what;
    }
    const QRect available = window.screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window.frameGeometry()))
        << what << ": frame " << text(window.frameGeometry()) << " on " << text(available);
    const std::optional<QRect> held = serverGeometry(window);
    ASSERT_TRUE(held.has_value()) << what << ": the X server does not know the window";
    EXPECT_TRUE(available.contains(*held)) << what << ": the server holds it at " << text(*held) << " on "
                                           << text(available);
}

void saveScreen(QMainWindow& window, const std::string& file) {
    window.repaint();
    const QPixmap shot = window.screen()->grabWindow(0);
    std::filesystem::create_directories(ScreenshotSupport::folder());
    ASSERT_TRUE(shot.save(q((ScreenshotSupport::folder() / file).string()))) << file;
}

void checkWorkspaceWindow(const Screen& screen, AppLanguage language) {
    LanguageScope scope(language);
    for (const Scene& scene : windowScenes()) {
        SCOPED_TRACE(scene.name);
        ParticipantWindowHost host;
        QMainWindow& window = *host.window();
        const PresentedPage shown = present(scene, [&](WorkspaceLayoutView& page) {
            host.present(&page, "DavozuVuzuVevar", ParticipantWindowHost::Placement::workspace(), [] { return true; });
        });
        expectOnScreen(window, "workspace");
        EXPECT_EQ(shown.page->size(), window.centralWidget()->size());
        for (const std::string& fault : faults(shown)) ADD_FAILURE() << fault;
        for (const std::string& fault : cameraFaults(shown, scene)) ADD_FAILURE() << fault;
        saveScreen(window, windowShot(screen, scene.name, language));
        // The same page with a camera (whose picture stays black): the guide as it frames a face.
        shown.page->preview()->apply(std::make_shared<ScriptedCamera>(CameraInfo{}), scene.builtIn, "");
        saveScreen(window, windowShot(screen, scene.name + "-camera", language));
        shown.page->preview()->apply(nullptr, scene.builtIn, previewMessage(scene),
                                     scene.failure ? scene.failure->camera : std::nullopt);
        if (scene.name != "preparation") continue;
        auto* background = shown.page->form()->findChild<ZoruzoPopUp*>("setup-choice-background");
        ASSERT_NE(background, nullptr);
        const QString plainWall = q(Copy::Labels::optionTitle("普通墙面/简洁背景"));
        const int index = background->findText(plainWall);
        ASSERT_GE(index, 0);
        background->setCurrentIndex(index);
        shown.page->form()->scroll()->ensureWidgetVisible(background);
        EXPECT_EQ(background->shownText(), plainWall) << "the chosen background is read whole";
        EXPECT_TRUE(background->toolTip().isEmpty()) << "no hovering needed to read it";
        saveScreen(window, windowShot(screen, std::string("preparation-") + plainWallDetail, language));
        // The note and its example, scrolled into view.
        if (ZoruzoTextField* note = shown.page->form()->noteField()) {
            shown.page->form()->scroll()->ensureWidgetVisible(note->parentWidget());
            saveScreen(window, windowShot(screen, "preparation-note", language));
        }
    }
}

void checkOnboardingWindows(AppLanguage language) {
    LanguageScope scope(language);
    auto host = std::make_shared<ParticipantWindowHost>();
    const ClientSupportInfo support{"1.4.0", "57", "ThinkPad X1 Carbon", "Debian GNU/Linux 12"};
    {
        IdentityWindowController identity([](const std::string&, IdentityWindowController::ClaimCompletion) {},
                                          [] {}, true, support, host, [](const auto&) {});
        identity.show();
        expectOnScreen(*host->window(), "identity");
    }
    {
        ConsentWindowController consent(ConsentPolicyFixtures::v4(), "p***n@example.com", host, [](const auto&) {});
        consent.show();
        expectOnScreen(*host->window(), "consent");
    }
}

constexpr const char* windowRole = "DIVOR_WORKSPACE_WINDOW_CHILD";

}  // namespace WorkspaceSizes

class WorkspaceWindowOnScreen : public testing::TestWithParam<WorkspaceSizes::Screen> {};

TEST_P(WorkspaceWindowOnScreen, FitsInBothLanguages) {
    using namespace WorkspaceSizes;
    const Screen& screen = GetParam();
    if (std::getenv(windowRole)) {
        QApplication& application = guiTestApplication();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry().size(), screen.size);
        Palette::installLightAppearance(application);
        TestFolder settings;
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, q(settings.path.string()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, q(settings.path.string()));
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
            SCOPED_TRACE(language == AppLanguage::chinese ? "zh" : "en");
            checkWorkspaceWindow(screen, language);
            checkOnboardingWindows(language);
        }
        return;
    }
    XvfbServer xvfb(screen.size.width(), screen.size.height());
    for (const std::string& file : windowShots(screen)) std::filesystem::remove(ScreenshotSupport::folder() / file);
    EXPECT_EQ(ScreenshotSupport::runSelfOnDisplay(xvfb.displayName(), currentTestName(), windowRole), 0);
    for (const std::string& file : windowShots(screen)) {
        SCOPED_TRACE(file);
        const QImage shot(q((ScreenshotSupport::folder() / file).string()));
        EXPECT_EQ(shot.size(), screen.size);
    }
}

INSTANTIATE_TEST_SUITE_P(WorkspaceSizes, WorkspaceWindowOnScreen, testing::ValuesIn(WorkspaceSizes::screens()),
                         [](const testing::TestParamInfo<WorkspaceSizes::Screen>& s) { return s.param.name; });
