/*
 * Lays out the sidebar's scrolling task list as child views at computed positions. build() walks
 * the cards once from top to bottom, puts a heading where the day group changes and asks
 * buildRow() for each row, whose height it reads back to place the next one. The participant's
 * plan is made once per list and handed to each row for its title. Nothing is kept between calls,
 * so a changed card, mode or width needs a new document.
 */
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
constexpr double rowGap = 6;
// A title of more lines than a row holds keeps this much room above and
// below it; the row grows.
constexpr double titleInset = 7;
constexpr double badgeSize = 24;
constexpr double badgeLeft = 12;
constexpr double headingLineHeight = 1.35;

QFont headingFont() { return KitFont::system(9.5, QFont::DemiBold); }
QFont titleFont() { return KitFont::system(10.5, QFont::DemiBold); }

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

// The order of the tests matters: completed, then locked, and whatever is left counts as ready.
// Only the locked look has a border, because its badge has the same fill as an ordinary row and
// would not stand out without one.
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
    // A finished card prepared with attempt 2 shows its number and the ready text instead of the
    // tick; on attempt 1, or outside preparation, its own state stands. The snapshot's code is
    // compared too, since its attempt number says nothing about another card.
    const bool collectedAgain = card.code == context.current && context.isPreparing &&
                                sessionCodeFromRawValue(context.task.sessionCode) == card.code &&
                                context.task.attempt >= 2;
    return collectedAgain ? SessionCardState::available() : card.state;
}

SingleLineLabel* rowLabel(const QString& text, const QFont& font, const QColor& color, Qt::Alignment alignment,
                          QWidget* parent) {
    return DesignKit::singleLineLabel(text, font, color, alignment, parent);
}

}  // namespace

// Works in two passes: row and badge are first made for a height of 44, then the title is measured
// in the room between badge and status, and row, badge and status are set to the final height. The
// row comes back without a parent; build() places it.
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
    // The status column stays between 44 and 88 wide: a text of 30 gets 44, one of 50 gets 56, and
    // one of 100 is held to 88 so that the title keeps its room.
    const double statusWidth = std::clamp(std::ceil(static_cast<double>(status->sizeHint().width())) + 6, 44.0, 88.0);
    const double statusLeft = width - 12 - statusWidth;

    std::string title = card.title;
    // The plan's title follows the interface language of this moment, while the card's own title
    // keeps the language in which it was built.
    if (const auto planned = plan.card(card.code)) {
        title = Copy::isChinese() ? planned->titleChinese : planned->titleEnglish;
    }
    // The title wraps rather than lose a word: its code, its name and its
    // variant's mark ("… A") tell the cards apart. A row grows for a title
    // of more lines than it holds.
    const QString titleText = q(rawValue(card.code)) + QStringLiteral(" \u00B7 ") + q(title);
    const double badgeRight = badgeLeft + badgeSize;
    // In a row 230 wide with a status of 60, the status starts at 158 and the title gets 158 - 46
    // - 8 = 104.
    const double titleWidth = std::max(statusLeft - (badgeRight + 10) - 8, 60.0);
    const double titleHeight = DesignKit::height(titleText, titleFont(), titleWidth, 1.0);
    // A title up to 30 high fits the 44 px row; one 40 high makes the row 54. The measuring above
    // and the label below must use the same font, width and line height, or the row would not fit
    // its title.
    const double height = std::max(rowHeight, std::ceil(titleHeight) + 2 * titleInset);
    row->resize(row->width(), static_cast<int>(height));
    WrappingLabel* titleLabel =
        DesignKit::wrappingLabel(titleText, titleFont(), Palette::ink(), 1.0, Qt::AlignLeft, row);
    titleLabel->setObjectName("setup-task-title");
    DesignKit::setPlainToolTip(titleLabel, titleText);
    DesignKit::setFrame(titleLabel, QRectF(badgeRight + 10, (height - titleHeight) / 2, titleWidth, titleHeight));

    // Centred again for the final height: in a row of 54 the badge sits at 15 instead of 10.
    badge->move(static_cast<int>(badgeLeft), static_cast<int>(std::round((height - badgeSize) / 2)));
    DesignKit::pin(status, QRectF(statusLeft, 0, statusWidth, height));
    return row;
}

FlippedView* build(const std::vector<TaskCardPresentation>& cards, const Context& context, double width) {
    auto* document = new FlippedView(QRectF(0, 0, width, 8));
    if (cards.empty()) return document;
    const TaskPlan plan = TaskPlan::make(context.task.cardCodes(), context.task.planVersion, context.task.participantNo);

    double y = 2;
    std::optional<SessionDayGroup> headed;
    for (const TaskCardPresentation& card : cards) {
        // An empty optional differs from every group, so the first card gets a heading too,
        // without the extra 8 above it. Cards are not sorted here: a group that returns after
        // another one gets a second heading.
        if (headed != card.dayGroup) {
            if (headed) y += 8;
            headed = card.dayGroup;
            // Counts over the whole list, not the run, so a group split in two shows its full
            // number above both parts.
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
        const QRectF frame(4, y, width - 8, row->height());
        // The container takes the frame the row itself has otherwise, so y advances by the row's
        // height in both cases.
        if (card.code == context.current) {
            auto* container = new QWidget(document);
            container->setObjectName(q("setup-task-" + rawValue(card.code) + "-current"));
            DesignKit::setFrame(container, frame);
            WorkspaceStyle::pin(row, container);
        } else {
            row->setParent(document);
            DesignKit::setFrame(row, frame);
        }
        y += row->height() + rowGap;
    }
    // y already holds the gap after the last row. A single 44 px row under a heading 13 high gives
    // 2 + 13 + 8 + 44 + 6 + 6 = 79.
    document->resize(document->width(), static_cast<int>(std::round(y + 6)));
    return document;
}

}  // namespace TaskListDocument
