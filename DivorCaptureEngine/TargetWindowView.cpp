/*
 * Paints the participant's pages from one display state and turns key presses into the owner's
 * callbacks. setState passes the state through the presentation hook, stores it, adjusts the
 * pointer and the child widgets, and schedules a repaint; paintEvent then picks the page by
 * screenPhase. Page texts are placed bottom-up through PagePainter, whereas the target, the
 * backgrounds and the child widgets use Qt's top-down coordinates. Camera images take a separate
 * path, from the preview feed through setPreviewFrame to a child pane, and do not repaint the
 * page's state.
 */
#include "DivorCaptureEngine/TargetWindowView.h"

#include "DivorCaptureEngine/CameraPreviewFeed.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {

// The page's own colours, made once.
struct Palette {
    QColor blueOnDark{126, 155, 255};
    QColor okOnDark{63, 196, 131};
    QColor warnOnDark{232, 179, 74};
    QColor dangerOnDark{240, 116, 107};
    QColor subOnDark = QColor::fromRgbF(0.82f, 0.82f, 0.82f);
    QColor black{Qt::black};
    QColor white{Qt::white};
    QColor darkGrey = QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3);
    QColor yellow{255, 204, 0};
    QColor orange{255, 149, 0};
    QColor red{255, 59, 48};
    QColor green{52, 199, 89};
    QColor cyan{90, 200, 250};
    QColor grey18 = QColor::fromRgbF(0.18f, 0.18f, 0.18f);
    QColor grey72 = QColor::fromRgbF(0.72f, 0.72f, 0.72f);
};

// Built on the first call and shared from then on, so painters that need another alpha must change
// a copy.
const Palette& pagePalette() {
    static const Palette palette;
    return palette;
}

QFont pageFont(bool monospaced, int pixelSize, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(monospaced ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
    // Sized in pixels rather than points, so text keeps to the same unit as the page offsets
    // whatever the screen's resolution setting.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont systemFont(int pixelSize, QFont::Weight weight) { return pageFont(false, pixelSize, weight); }
QFont monoFont(int pixelSize, QFont::Weight weight) { return pageFont(true, pixelSize, weight); }

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Page positions are measured from the bottom edge with y growing upwards;
// the painter's origin is the top-left corner. A text's point is the lower-left
// corner of its line, so the baseline sits one descent above it.
class PagePainter {
public:
    // `boxes`, when given, receives the rectangle of each text drawn, in the painter's top-down
    // coordinates. It is not owned and must outlive this object.
    PagePainter(QPainter& painter, QSizeF size, std::vector<QRectF>* boxes = nullptr)
        : painter_(painter), width_(size.width()), height_(size.height()), boxes_(boxes) {}

    double width() const { return width_; }
    double height() const { return height_; }
    double midY() const { return height_ * 0.5; }
    // Its own inverse: on a page 1000 high, 28 becomes 972 and 972 becomes 28, so it converts in
    // both directions.
    double flip(double y) const { return height_ - y; }

    void fill(double x, double y, double w, double h, const QColor& colour) {
        // `y` is the lower edge, while QRectF wants the upper one. A bar at y 0 with height 5 on a
        // page 1000 high therefore starts at 995.
        painter_.fillRect(QRectF(x, flip(y + h), w, h), colour);
    }

    void drawText(const std::string& utf8, double x, double y, const QFont& font, const QColor& colour) {
        // Text slots may be empty; such a text leaves no box either.
        if (utf8.empty()) return;
        const QFontMetricsF metrics(font);
        painter_.setFont(font);
        painter_.setPen(colour);
        painter_.drawText(QPointF(x, flip(y) - metrics.descent()), text(utf8));
        if (boxes_) {
            boxes_->push_back(QRectF(x, flip(y) - metrics.height(), metrics.horizontalAdvance(text(utf8)),
                                     metrics.height()));
        }
    }

    void drawCentredText(const std::string& utf8, double y, const QFont& font, const QColor& colour) {
        // The width is measured with the same font that draws the text. A text 200 wide on a page
        // 1000 wide starts at 400.
        const double textWidth = QFontMetricsF(font).horizontalAdvance(text(utf8));
        drawText(utf8, (width_ - textWidth) * 0.5, y, font, colour);
    }

private:
    QPainter& painter_;
    double width_;
    double height_;
    std::vector<QRectF>* boxes_;
};

// `line` broken into lines no wider than `width`: after a space where one
// fits, inside a word (a folder's path has none) where none does. Nothing is
// left out, so a page shows every character of a path however narrow.
std::vector<std::string> wrapped(const std::string& line, const QFont& font, double width) {
    // `start` and `end` bound the current piece, with `end` exclusive. If "ab c" fits but "ab cd"
    // does not, `end` stops at 4 with the space at 2; the piece is cut at 3 and trimmed to "ab",
    // and the next one is "cd". An empty line gives no lines at all, so it takes up no row on the
    // page.
    const QFontMetricsF metrics(font);
    const QString whole = text(line);
    std::vector<std::string> lines;
    qsizetype start = 0;
    while (start < whole.size()) {
        qsizetype end = start;
        qsizetype lastBreak = -1;
        while (end < whole.size() && metrics.horizontalAdvance(whole.mid(start, end - start + 1)) <= width) {
            if (whole[end] == QLatin1Char(' ')) lastBreak = end;
            ++end;
        }
        if (end == whole.size()) {
            lines.push_back(whole.mid(start).toStdString());
            break;
        }
        // Guarantees progress: with a zero or negative width the loop would otherwise stay at the
        // same character for ever.
        if (end == start) ++end;  // not even one character fits: it goes alone
        // A space at `start` itself does not count as a break, since the piece would be trimmed to
        // nothing.
        if (lastBreak > start) end = lastBreak + 1;
        // A pair of surrogates or a mark stays with its character.
        while (end < whole.size() && (whole[end].isLowSurrogate() || whole[end].isMark())) ++end;
        // Trimming removes the space at the break, which would otherwise push a centred line off
        // its middle.
        lines.push_back(whole.mid(start, end - start).trimmed().toStdString());
        start = end;
    }
    return lines;
}

std::vector<std::string> wrapped(const std::vector<std::string>& lines, const QFont& font, double width) {
    std::vector<std::string> all;
    for (const std::string& line : lines) {
        for (std::string& part : wrapped(line, font, width)) all.push_back(std::move(part));
    }
    return all;
}

// The step between lines that starts at `top` and keeps `count` of them
// above `bottom` (both measured from the bottom): `preferred` where there is
// room, less on a small screen, never closer than the lines are high.
double lineStep(double preferred, double top, double bottom, std::size_t count, const QFont& font) {
    // With one line there is no gap to share out and the division below would be by zero; with
    // none, the unsigned count - 1 would wrap round.
    if (count < 2) return preferred;
    // `count` lines have count - 1 gaps: from 640 down to 160, 21 lines get 24 each, less than a
    // preferred 31.
    const double room = (top - bottom) / static_cast<double>(count - 1);
    // The font height has the last word, so a list too long for the room runs on below `bottom`
    // instead of overlapping itself.
    return std::max(std::min(preferred, room), QFontMetricsF(font).height());
}

void paintGradient(QPainter& painter, const QRectF& bounds, const std::vector<QColor>& colours, bool vertical) {
    const Palette& p = pagePalette();
    // Fewer than two colours fall back to black and dark grey, which also keeps the divisor size -
    // 1 in the loop above zero.
    const std::vector<QColor> stops = colours.size() >= 2 ? colours : std::vector<QColor>{p.black, p.darkGrey};
    // First colour at the bottom (vertical) or at the left (horizontal).
    QLinearGradient gradient = vertical ? QLinearGradient(bounds.bottomLeft(), bounds.topLeft())
                                        : QLinearGradient(bounds.topLeft(), bounds.topRight());
    for (std::size_t i = 0; i < stops.size(); ++i) {
        // Stops are spread evenly: three colours sit at 0, 0.5 and 1.
        gradient.setColorAt(static_cast<double>(i) / static_cast<double>(stops.size() - 1), stops[i]);
    }
    painter.fillRect(bounds, gradient);
}

// Chooses the drawing by the kind word, which must match BackgroundSpec::kindWords exactly. The
// word is needed because both gradients and the split carry two colours alike. Other words are
// flat and use the first colour, or black if there is none.
void paintBackground(QPainter& painter, const QRectF& bounds, const BackgroundSpec& background) {
    const Palette& p = pagePalette();
    const std::vector<QColor>& colours = background.colors;
    if (background.type == "gradient_v") {
        paintGradient(painter, bounds, colours, true);
    } else if (background.type == "gradient_h") {
        paintGradient(painter, bounds, colours, false);
    } else if (background.type == "split") {
        const double half = bounds.width() * 0.5;
        painter.fillRect(QRectF(bounds.left(), bounds.top(), half, bounds.height()),
                         colours.empty() ? p.black : colours[0]);
        painter.fillRect(QRectF(bounds.center().x(), bounds.top(), half, bounds.height()),
                         colours.size() < 2 ? p.darkGrey : colours[1]);
    } else {
        painter.fillRect(bounds, colours.empty() ? p.black : colours[0]);
    }
}

void strokeCircle(QPainter& painter, QPointF centre, double radius, double lineWidth, const QColor& colour) {
    painter.setPen(QPen(colour, lineWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius, radius);
}

void fillDisc(QPainter& painter, QPointF centre, double radius, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(centre, radius, radius);
}

void paintTarget(QPainter& painter, QSizeF size, const CollectorDisplayState& state, double transitionDiscard) {
    const Palette& p = pagePalette();
    // Fractions of the page measured from the top left, unlike the page texts: targetX 0.25 on a
    // page 1920 wide is 480.
    const QPointF centre(state.targetX * size.width(), state.targetY * size.height());
    // Painted before the rings and discs, so the target covers the crossing point of the guide
    // lines.
    if (const auto guide = TargetDrawing::transitionGuide(state, transitionDiscard)) {
        QPainterPath lines;
        lines.moveTo(0, centre.y());
        lines.lineTo(size.width(), centre.y());
        lines.moveTo(centre.x(), size.height());
        lines.lineTo(centre.x(), 0);
        painter.strokePath(lines, QPen(p.black, 3));
        QColor cyan = p.cyan;
        cyan.setAlphaF(static_cast<float>(guide->opacity));
        painter.strokePath(lines, QPen(cyan, 1));
        QColor yellow = p.yellow;
        yellow.setAlphaF(static_cast<float>(guide->opacity));
        strokeCircle(painter, centre, guide->radius, guide->lineWidth, yellow);
    }
    // Only the three rings breathe with the pulse; the discs keep their size, so the point to look
    // at stays steady.
    const double pulse = TargetDrawing::pulse(state.renderTick);
    strokeCircle(painter, centre, 28 + pulse, 3, p.white);
    strokeCircle(painter, centre, 23 + pulse, 4, p.black);
    strokeCircle(painter, centre, 18 + pulse, 3, p.orange);
    // Largest first, because each disc covers the middle of the one before it and leaves a rim
    // showing.
    fillDisc(painter, centre, 13, p.black);
    fillDisc(painter, centre, 11, p.red);
    fillDisc(painter, centre, 3, p.white);
}

void paintCountdown(PagePainter& page, int value, const CollectorDisplayState& state) {
    const Palette& p = pagePalette();
    // The three lines stand at fixed offsets from the middle of the page; an empty heading or
    // ready text leaves its place blank without moving the number.
    page.drawCentredText(state.roundHeading, page.midY() + 140, monoFont(32, QFont::DemiBold), p.yellow);
    page.drawCentredText(std::to_string(value), page.midY(), monoFont(74, QFont::DemiBold), p.white);
    page.drawCentredText(state.getReadyText, page.midY() - 110, monoFont(20, QFont::DemiBold), p.grey72);
}

// The recording mark's lower-left corner, measured from the bottom: W − 92
// and 28 below the top edge, unless the control shown in the top-right
// corner (`overlay`, top-down; empty when none shows) would cover part of
// it there; then it stands 12 left of the control, centred on its middle line.
QPointF recordingIndicatorPoint(const PagePainter& page, const std::string& indicator, const QFont& font,
                                const QRectF& overlay) {
    // On a 1920x1080 page this is (1828, 1052). A mark 60 wide and 20 high then covers 8 to 28
    // from the top, and a control 100 by 32 at (1796, 24) overlaps it. The mark moves to x 1796 -
    // 12 - 60 = 1724, with its lower edge at 40 + 10 = 50 from the top, which is y 1030.
    const QPointF specified(page.width() - 92, page.height() - 28);
    if (overlay.isEmpty() || indicator.empty()) return specified;
    const QFontMetricsF metrics(font);
    const double lineHeight = metrics.ascent() + metrics.descent();
    const double textWidth = metrics.horizontalAdvance(text(indicator));
    const QRectF line(specified.x(), page.flip(specified.y()) - lineHeight, textWidth, lineHeight);
    if (!line.intersects(overlay)) return specified;
    return {overlay.left() - 12 - textWidth, page.flip(overlay.center().y() + lineHeight / 2)};
}

void paintRecordingStatus(PagePainter& page, const CollectorDisplayState& state, const QRectF& overlay) {
    const Palette& p = pagePalette();
    page.fill(0, 0, page.width(), 5, p.grey18);
    // Clamped so that progress outside 0 to 1 can neither pass the page's edge nor give a negative
    // width; 0.25 on a page 1920 wide fills 480.
    page.fill(0, 0, page.width() * std::clamp(state.progress, 0.0, 1.0), 5, p.green);
    const QFont telemetryFont = monoFont(14, QFont::DemiBold);
    for (std::size_t i = 0; i < state.telemetryLines.size(); ++i) {
        page.drawText(state.telemetryLines[i], 22, page.height() - 28 - 22 * static_cast<double>(i), telemetryFont,
                      p.white);
    }
    const QFont indicatorFont = monoFont(15, QFont::DemiBold);
    const QPointF indicator = recordingIndicatorPoint(page, state.recordingIndicator, indicatorFont, overlay);
    page.drawText(state.recordingIndicator, indicator.x(), indicator.y(), indicatorFont, p.red);
    page.drawText(state.stopInstruction, 22, 18, telemetryFont, p.grey72);
}

// The texts keep left of the camera picture (`previewLeft`, from the left
// edge) and above the instruction, wrapped where a line is too long.
void paintPreflight(PagePainter& page, const CollectorDisplayState& state, double previewLeft) {
    const Palette& p = pagePalette();
    const double x = 0.06 * page.width();
    const double h = page.height();
    // From the left margin to 24 short of the picture. On a page 1000 wide the margin is 60 and
    // the picture starts at 620, which leaves 536.
    const double width = previewLeft - 24 - x;
    const QFont titleFont = systemFont(34, QFont::Bold);
    const QFont statusFont = systemFont(22, QFont::DemiBold);
    const QFont instructionFont = systemFont(20, QFont::DemiBold);
    const QFont detailFont = systemFont(17, QFont::Normal);
    double y = 0.78 * h;
    for (const std::string& line : wrapped(state.title, titleFont, width)) {
        page.drawText(line, x, y, titleFont, p.white);
        y -= QFontMetricsF(titleFont).height();
    }
    y = std::min(y, 0.72 * h);
    for (const std::string& line : wrapped(state.status, statusFont, width)) {
        page.drawText(line, x, y, statusFont, state.resultSucceeded ? p.okOnDark : p.warnOnDark);
        y -= QFontMetricsF(statusFont).height();
    }
    const std::vector<std::string> details = wrapped(state.detailLines, detailFont, width);
    // The same rule for the details: their usual place, or lower when the status has run further
    // down.
    const double top = std::min(y - 0.02 * h, 0.64 * h);
    // The upper edge of the instruction's first line plus a gap of 8. Further instruction lines go
    // downwards from there, so the details need not make room for them.
    const double bottom = 0.12 * h + QFontMetricsF(instructionFont).height() + 8;
    const double step = lineStep(31, top, bottom, details.size(), detailFont);
    for (std::size_t i = 0; i < details.size(); ++i) {
        page.drawText(details[i], x, top - step * static_cast<double>(i), detailFont, p.subOnDark);
    }
    const std::vector<std::string> instruction = wrapped(state.instruction, instructionFont, width);
    for (std::size_t i = 0; i < instruction.size(); ++i) {
        page.drawText(instruction[i], x, 0.12 * h - QFontMetricsF(instructionFont).height() * static_cast<double>(i),
                      instructionFont, p.blueOnDark);
    }
}

void paintResult(PagePainter& page, const CollectorDisplayState& state) {
    const Palette& p = pagePalette();
    // Both finishing and result are painted here; while finishing, the warning colour is used
    // whatever resultSucceeded says, as the outcome belongs to the result page.
    const QColor& statusColour = state.screenPhase == CollectorScreenPhase::finishing
                                     ? p.warnOnDark
                                     : (state.resultSucceeded ? p.okOnDark : p.dangerOnDark);
    // Every line centred within the page's margins, wrapped where too long.
    const double width = page.width() - 2 * std::max(24.0, 0.06 * page.width());
    const QFont statusFont = systemFont(40, QFont::Bold);
    const std::vector<std::string> status = wrapped(state.status, statusFont, width);
    for (std::size_t i = 0; i < status.size(); ++i) {
        page.drawCentredText(status[i], page.midY() + 150 - QFontMetricsF(statusFont).height() * static_cast<double>(i),
                             statusFont, statusColour);
    }
    const QFont detailFont = systemFont(18, QFont::Normal);
    const QFont instructionFont = systemFont(18, QFont::DemiBold);
    const std::vector<std::string> details = wrapped(state.detailLines, detailFont, width);
    const double top = std::min(page.midY() + 75, page.midY() + 150 - QFontMetricsF(statusFont).height() *
                                                                        static_cast<double>(status.size()));
    const double bottom = page.midY() - 190 + QFontMetricsF(instructionFont).height() + 8;
    const double step = lineStep(34, top, bottom, details.size(), detailFont);
    for (std::size_t i = 0; i < details.size(); ++i) {
        page.drawCentredText(details[i], top - step * static_cast<double>(i), detailFont, p.subOnDark);
    }
    page.drawCentredText(state.instruction, page.midY() - 190, instructionFont, p.blueOnDark);
}

// The camera picture, mirrored, filling its rounded area and cropped to it.
class PreviewPane final : public QWidget {
public:
    explicit PreviewPane(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("targetPreview"));
        // Tells Qt not to clear the widget first, so paintEvent has to cover every pixel itself,
        // the corners included.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    void setFrame(const QImage& frame) {
        frame_ = frame;
        // Only schedules a paint: when several frames arrive before it runs, just the latest is
        // drawn.
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Repaint what lies under the rounded corners, then clip to them.
        if (auto* page = parentWidget()) {
            painter.fillRect(rect(), page->palette().color(QPalette::Window));
        }
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(rect()), 12, 12);
        painter.setClipPath(rounded);
        painter.fillRect(rect(), Qt::black);
        // Before the first frame the pane stays a black rounded area.
        if (frame_.isNull()) return;
        const QImage mirrored = frame_.mirrored(true, false);
        // Scaled until both sides are covered, then centred. A 1920x1080 frame in a 600x600 pane
        // becomes about 1067x600 and starts at x -233; the clip path cuts off the excess on both
        // sides.
        const QSizeF covering = QSizeF(mirrored.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
        const QRectF target((width() - covering.width()) * 0.5, (height() - covering.height()) * 0.5,
                            covering.width(), covering.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, mirrored);
    }

private:
    QImage frame_;
};

}  // namespace

namespace TargetDrawing {

// Goes from 0 to 5 and back in about 31 ticks, the length of half a sine wave at 0.1 per tick.
double pulse(int renderTick) { return std::abs(std::sin(static_cast<double>(renderTick) * 0.1)) * 5.0; }

std::optional<TransitionGuide> transitionGuide(const CollectorDisplayState& state, double transitionDiscard) {
    // The negated comparison also rejects a NaN, which a plain >= would let through.
    if (!state.showTransitionGuide || !(state.secondsSinceChange < transitionDiscard)) return std::nullopt;
    const double a = std::max(0.0, 1.0 - state.secondsSinceChange / std::max(transitionDiscard, 0.001));
    return TransitionGuide{a, 180 * a + 30 * (1 - a), std::max(3 * a, 1.0)};
}

// Reads the mode, not countdownValue, which paintEvent uses to choose between countdown and
// target; the two fields are independent.
bool showsRecordingStatus(const CollectorDisplayState& state) { return state.mode == "countdown" && !state.isValid; }

}  // namespace TargetDrawing

TargetWindowView::TargetWindowView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("targetWindowView"));
    // Without a focus policy that accepts the keyboard, keyPressEvent would not be reached by
    // click or Tab.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    QPalette black = QWidget::palette();
    // PreviewPane reads this colour for the area outside its rounded corners, so it has to match
    // the black that paintEvent fills the preflight page with.
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
}

// Out of line: the feed's type is known only here.
TargetWindowView::~TargetWindowView() = default;

void TargetWindowView::setState(CollectorDisplayState state) {
    // The hook runs first, so the updates below and the next paint see the state it returns, with
    // its texts filled in.
    displayState_ = presentation_ ? presentation_(std::move(state)) : std::move(state);
    updatePointer();
    updatePreviewVisibility();
    updateOverlayVisibility();
    update();
}

void TargetWindowView::setTransitionDiscard(double seconds) { transitionDiscard_ = seconds; }

void TargetWindowView::setOverlayControl(QWidget* control) {
    if (overlayControl_ == control) return;
    if (overlayControl_) {
        overlayControl_->hide();
        overlayControl_->setParent(nullptr);
        // Deferred deletion lets a control be replaced from within its own signal handler. The new
        // control becomes a child of this view, which then owns it.
        overlayControl_->deleteLater();
    }
    overlayControl_ = control;
    if (control) {
        control->setParent(this);
        // A control that was given a size keeps it; others take their size hint, since no layout
        // manager sizes them here.
        if (!control->testAttribute(Qt::WA_Resized)) control->adjustSize();
    }
    // Must follow setParent, which hides a widget. The layout comes after adjustSize because the
    // position is reckoned from the control's width.
    updateOverlayVisibility();
    layoutChildren();
}

void TargetWindowView::attachPreview() {
    detachPreview();
    preview_ = new PreviewPane(this);
    layoutChildren();
    // A child created after its parent is shown stays hidden until it is shown explicitly, which
    // this call does on the preflight page.
    updatePreviewVisibility();
}

void TargetWindowView::attachPreview(std::shared_ptr<CameraSession> session) {
    // The pane exists before the feed, so the first image already has a place to go. Without a
    // session the pane stays, and frames can still come through setPreviewFrame.
    attachPreview();
    if (!session) return;
    // Turns null when the view is destroyed, so an image delivered late is dropped. Setting a
    // frame touches a widget, which Qt allows on the main thread only.
    const QPointer<TargetWindowView> self(this);
    previewFeed_ = std::make_unique<CameraPreviewFeed>(std::move(session), [self](const QImage& image) {
        if (self) self->setPreviewFrame(image);
    });
}

void TargetWindowView::setPreviewFrame(const QImage& frame) {
    // attachPreview stores a PreviewPane in this pointer, which the cast relies on; with no
    // preview attached the frame is dropped.
    if (auto* pane = static_cast<PreviewPane*>(preview_)) pane->setFrame(frame);
}

void TargetWindowView::detachPreview() {
    // The feed first: no frame may reach a pane that is gone.
    previewFeed_.reset();
    delete preview_;
    preview_ = nullptr;
}

std::shared_ptr<CameraSession> TargetWindowView::previewSession() const {
    // Null also for a preview that was attached without a session.
    return previewFeed_ ? previewFeed_->session() : nullptr;
}

void TargetWindowView::updatePointer() {
    // The recording phase includes its countdown, so the pointer is already gone before the first
    // target appears.
    const bool hide = displayState_.screenPhase == CollectorScreenPhase::recording;
    // Every tick sets a state: the window system hears only the changes.
    if (hide == (cursor().shape() == Qt::BlankCursor)) return;
    if (hide) {
        setCursor(Qt::BlankCursor);
    } else {
        unsetCursor();
    }
}

void TargetWindowView::updateOverlayVisibility() {
    // The control is hidden only while a target is on the page; it stays available during
    // countdowns and on all other pages.
    if (!overlayControl_) return;
    const bool showingTarget =
        displayState_.screenPhase == CollectorScreenPhase::recording && !displayState_.countdownValue;
    overlayControl_->setVisible(!showingTarget);
    // Siblings stack in the order they were added, so a preview attached later would otherwise lie
    // above the control.
    if (!showingTarget) overlayControl_->raise();
}

void TargetWindowView::updatePreviewVisibility() {
    if (preview_) preview_->setVisible(displayState_.screenPhase == CollectorScreenPhase::preflight);
}

void TargetWindowView::layoutChildren() {
    if (overlayControl_) {
        // 24 from the top and right edges: a control 100 wide in a view 1920 wide stands at x
        // 1796.
        overlayControl_->move(width() - overlayControl_->width() - 24, 24);
    }
    if (preview_) preview_->setGeometry(previewArea());
}

// The fractions are bottom-up, from 0.22 to 0.78 of the height, hence the subtraction. At
// 1920x1080 the picture starts near (1190, 238) and measures about 595x605. Both layoutChildren
// and the preflight page's text width use this area, so they stay in step.
QRect TargetWindowView::previewArea() const {
    const double w = width();
    const double h = height();
    // Right-hand part of the screen, vertically centred.
    return QRectF(0.62 * w, h - (0.22 + 0.56) * h, 0.31 * w, 0.56 * h).toRect();
}

void TargetWindowView::keyPressEvent(QKeyEvent* event) {
    // Every key ends here: none is handed on to the window.
    event->accept();
    // A key held with Ctrl, Alt or Super is a shortcut of the application
    // (Ctrl+Q quits), never Space, Q or Esc: a take must not end because a
    // shortcut shares its letter.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return;
    const int key = event->key();
    const bool closeKey = key == Qt::Key_Q || key == Qt::Key_Escape;
    // Callbacks are optional; a key whose callback is not set does nothing.
    const auto call = [](const Callback& callback) {
        if (callback) callback();
    };
    switch (displayState_.screenPhase) {
        case CollectorScreenPhase::preflight:
            if (key == Qt::Key_Space) {
                call(onStart_);
            } else if (closeKey) {
                call(onClose_);
            }
            break;
        case CollectorScreenPhase::recording:
        case CollectorScreenPhase::finishing:
            // Closing keys abort here instead of closing, and this still holds while the session
            // is finishing.
            if (closeKey) call(onAbort_);
            break;
        case CollectorScreenPhase::result:
            // Return and the keypad's Enter are separate key codes in Qt, so both are named.
            if (closeKey || key == Qt::Key_Return || key == Qt::Key_Enter) call(onClose_);
            break;
    }
}

void TargetWindowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The pane and the control are placed by hand, so they have to be moved whenever the view's
    // size changes.
    layoutChildren();
}

void TargetWindowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF bounds(rect());
    // Emptied on each paint, so the boxes describe the page as last painted and do not pile up.
    textBoxes_.clear();
    PagePainter page(painter, bounds.size(), &textBoxes_);
    const CollectorDisplayState& state = displayState_;
    switch (state.screenPhase) {
        case CollectorScreenPhase::preflight:
            painter.fillRect(bounds, pagePalette().black);
            // The picture's area is kept free even when no preview is attached, so the texts do
            // not rewrap when one comes or goes.
            paintPreflight(page, state, previewArea().left());
            break;
        case CollectorScreenPhase::recording:
            paintBackground(painter, bounds, state.background);
            if (state.countdownValue) {
                paintCountdown(page, *state.countdownValue, state);
            } else {
                paintTarget(painter, bounds.size(), state, transitionDiscard_);
            }
            // Painted last, so the bar and texts lie over the background and whatever was drawn on
            // it.
            if (TargetDrawing::showsRecordingStatus(state)) {
                // isHidden tells whether the control itself was hidden, regardless of its parents,
                // so the answer also holds while the window is not shown yet.
                const bool overlayShown = overlayControl_ && !overlayControl_->isHidden();
                paintRecordingStatus(page, state, overlayShown ? QRectF(overlayControl_->geometry()) : QRectF());
            }
            break;
        case CollectorScreenPhase::finishing:
        case CollectorScreenPhase::result:
            painter.fillRect(bounds, pagePalette().black);
            paintResult(page, state);
            break;
    }
}
