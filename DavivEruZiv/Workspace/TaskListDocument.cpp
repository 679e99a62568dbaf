#include "DavivEruZiv/Workspace/TaskListDocument.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/Workspace/WorkspaceStyle.h"

namespace TaskListDocument {
namespace {

constexpr double rowHeight = 44;
constexpr double rowStep = 50;
constexpr double badgeSize = 24;
constexpr double badgeLeft = 12;
constexpr double headingLineHeight = 1.35;

QFont headingFont() { return KitFont::system(9.5, QFont::DemiBold); }

struct RowLook {
    QString badge;
    QString status;
    QColor statusColor;
    QColor badgeFill;
    QColor badgeText;
    std::optional<QColor> badgeBorder;
};

// The code's number: its text without the leading letter.
QString codeNumber(SessionCode code) { return q(rawValue(code)).mid(1); }

RowLook look(const SessionCardState& state, SessionCode code) {
    if (state.isCompleted()) {
        return {QStringLiteral("\u2713"), q(Copy::Workspace::cardDone()), Palette::ok(), Palette::ok(), Qt::white,
                std::nullopt};
    }
    if (const auto* locked = std::get_if<SessionCardState::Locked>(&state.value)) {
        return {codeNumber(code), q(Copy::Task::stateLocked(locked->lock)), Palette::sub(), Palette::card(),
                Palette::sub(), Palette::line()};
    }
    return {codeNumber(code), q(Copy::Workspace::cardReady()), Palette::blue(), Palette::blue(), Qt::white,
            std::nullopt};
}

// A card collected again shows as open while it is being prepared.
SessionCardState displayedState(const TaskCardPresentation& card, const Context& context) {
    const bool collectedAgain = card.code == context.current && context.isPreparing &&
                                sessionCodeFromRawValue(context.task.sessionCode) == card.code &&
                                context.task.attempt >= 2;
    return collectedAgain ? SessionCardState::available() : card.state;
}

// Cards of one kind share the start of their titles and end in the mark of
// their variant ("Time variation A", "… B"): the mark, with the space before
// it, is what a cut title must keep. A mark is a last word of one or two
// Latin letters or digits.
qsizetype titleVariantMarkLength(const QString& title) {
    const qsizetype space = title.lastIndexOf(QLatin1Char(' '));
    if (space < 0) return 0;
    const QStringView mark = QStringView(title).mid(space + 1);
    if (mark.isEmpty() || mark.size() > 2) return 0;
    const bool plain = std::all_of(mark.begin(), mark.end(), [](QChar c) {
        return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    });
    return plain ? title.size() - space : 0;
}

SingleLineLabel* rowLabel(const QString& text, const QFont& font, const QColor& color, Qt::Alignment alignment,
                          QWidget* parent) {
    return DesignKit::singleLineLabel(text, font, color, alignment, parent);
}

}  // namespace

FlippedView* buildRow(const TaskCardPresentation& card, const Context& context, const TaskPlan& plan, double width) {
    const bool current = card.code == context.current;
    auto* row = new FlippedView(QRectF(0, 0, width, rowHeight));
    row->setObjectName(q("setup-task-" + rawValue(card.code)));
    row->setCornerRadius(9);
    row->setBorder(1, current ? Palette::withAlpha(Palette::blue(), 0.34) : Palette::line());
    row->setBackgroundColor(current ? Palette::withAlpha(Palette::blue(), 0.07) : Palette::card());

    const RowLook shown = look(displayedState(card, context), card.code);
    auto* badge = new FlippedView(QRectF(badgeLeft, 10, badgeSize, badgeSize), row);
    badge->setObjectName("design-circle-badge");
    badge->setCornerRadius(badgeSize / 2);
    badge->setBackgroundColor(shown.badgeFill);
    if (shown.badgeBorder) badge->setBorder(1, *shown.badgeBorder);
    SingleLineLabel* badgeLabel =
        rowLabel(shown.badge, KitFont::system(10.56, QFont::DemiBold), shown.badgeText, Qt::AlignHCenter, badge);
    DesignKit::pin(badgeLabel, QRectF(badge->rect()));

    SingleLineLabel* status = rowLabel(shown.status, KitFont::system(9.5), shown.statusColor, Qt::AlignRight, row);
    const double statusWidth = std::clamp(std::ceil(static_cast<double>(status->sizeHint().width())) + 6, 44.0, 88.0);
    const double statusLeft = width - 12 - statusWidth;
    DesignKit::pin(status, QRectF(statusLeft, 0, statusWidth, rowHeight));

    std::string title = card.title;
    if (const auto planned = plan.card(card.code)) {
        title = Copy::isChinese() ? planned->titleChinese : planned->titleEnglish;
    }
    const QString titleText = q(rawValue(card.code)) + QStringLiteral(" \u00B7 ") + q(title);
    SingleLineLabel* titleLabel =
        rowLabel(titleText, KitFont::system(10.5, QFont::DemiBold), Palette::ink(), Qt::AlignLeft, row);
    titleLabel->setObjectName("setup-task-title");
    // Cut at its end, the title keeps its code in front, as much of its name
    // as fits, and its variant's mark, which tell the cards apart.
    titleLabel->setKeptTail(titleVariantMarkLength(titleText));
    DesignKit::setPlainToolTip(titleLabel, titleText);
    const double badgeRight = badgeLeft + badgeSize;
    DesignKit::pin(titleLabel,
                   QRectF(badgeRight + 10, 0, std::max(statusLeft - (badgeRight + 10) - 8, 60.0), rowHeight));
    return row;
}

FlippedView* build(const std::vector<TaskCardPresentation>& cards, const Context& context, double width) {
    auto* document = new FlippedView(QRectF(0, 0, width, 8));
    if (cards.empty()) return document;
    const TaskPlan plan = TaskPlan::make(context.task.cardCodes(), context.task.planVersion, context.task.participantNo);

    double y = 2;
    std::optional<SessionDayGroup> headed;
    for (const TaskCardPresentation& card : cards) {
        if (headed != card.dayGroup) {
            if (headed) y += 8;
            headed = card.dayGroup;
            const auto count = std::count_if(cards.begin(), cards.end(),
                                             [&](const TaskCardPresentation& other) { return other.dayGroup == card.dayGroup; });
            const QString text = q(Copy::Setup::sidebarGroupLabel(card.dayGroup, count));
            const double height = DesignKit::height(text, headingFont(), width - 8, headingLineHeight);
            WrappingLabel* heading =
                DesignKit::wrappingLabel(text, headingFont(), Palette::sub(), headingLineHeight, Qt::AlignLeft, document);
            heading->setObjectName("setup-task-group");
            DesignKit::setFrame(heading, QRectF(4, y, width - 8, height));
            y += height + 8;
        }
        FlippedView* row = buildRow(card, context, plan, width - 8);
        const QRectF frame(4, y, width - 8, rowHeight);
        if (card.code == context.current) {
            auto* container = new QWidget(document);
            container->setObjectName(q("setup-task-" + rawValue(card.code) + "-current"));
            DesignKit::setFrame(container, frame);
            WorkspaceStyle::pin(row, container);
        } else {
            row->setParent(document);
            DesignKit::setFrame(row, frame);
        }
        y += rowStep;
    }
    document->resize(document->width(), static_cast<int>(std::round(y + 6)));
    return document;
}

}  // namespace TaskListDocument
