#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/BottomUpFrame.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/Workspace/PreviewGuideLayout.h"
#include "DavivEruZiv/Workspace/WorkspaceStyle.h"
#include "DivorCaptureEngine/CameraDirectionPolicy.h"
#include "DivorCaptureEngine/CameraPreviewFeed.h"
#include "DivorCaptureEngine/CameraSession.h"

namespace {

constexpr double distanceCardHeight = 136;
constexpr double cardGap = 14;
// A column so short that the full distance card would leave the face guide
// less than this tall gets the compact card: no heading (the subtitle says
// the same), lower tiles and a smaller gap.
constexpr double comfortableGuideHeight = 100;
constexpr double compactCardGap = 10;
constexpr double compactTilePadding = 10;
constexpr double compactCardPadding = 10;
constexpr double minimumPreviewCard = 180;
constexpr double liveTop = 58;
constexpr double bannerHeight = 42;
constexpr double fullTileHeight = 54;
constexpr double tileLabelLineHeight = 1.25;
constexpr double unavailableLineHeight = 1.3;
// The gap the guide's lines keep beside the message's text.
constexpr double previewMessageClearance = 10;
// The chip's bottom edge in the live area (12 from the top, 24 high), the
// banners' top edges from the bottom, and the gap a message keeps to them.
constexpr double chipTop = 12;
constexpr double chipBottom = 36;
constexpr double instructionTop = 12 + bannerHeight;
constexpr double cameraErrorTop = 60 + bannerHeight;
constexpr double messageGap = 6;
// The smallest size a long message shrinks to in a short live area.
constexpr double smallestMessageFont = 9;
constexpr std::string_view distanceOptions[] = {"近", "中", "远"};

QFont tileFont() { return KitFont::system(9.5); }
QFont unavailableFont() { return KitFont::system(11); }

void setText(WrappingLabel* label, const std::string& text) {
    StyledText styled = label->styledText();
    styled.text = q(text);
    label->setStyledText(styled);
}

double naturalWidth(const SingleLineLabel* label) {
    return QFontMetricsF(label->font()).horizontalAdvance(label->text());
}

// A rounded banner whose text sits centred in it.
FlippedView* banner(const QColor& fill, WrappingLabel* text, QWidget* parent) {
    auto* view = new FlippedView(parent);
    view->setCornerRadius(8);
    view->setBackgroundColor(fill);
    text->setParent(view);
    return view;
}

void placeInBanner(WrappingLabel* text, const FlippedView* banner) {
    const StyledText& styled = text->styledText();
    const double width = std::max(banner->width() - 16.0, 0.0);
    const double needed = std::min(DesignKit::height(styled.text, styled.font, width, styled.lineHeightMultiple),
                                   static_cast<double>(banner->height()));
    DesignKit::setFrame(text, QRectF(8, (banner->height() - needed) / 2, width, needed));
}

// The framing guide: a rounded rectangle and a centre cross over the picture,
// where the column puts it (top-down). It is drawn whole or not at all: a
// message without a picture that finds no room clear of it takes its place.
class GuideOverlay final : public QWidget {
public:
    explicit GuideOverlay(QWidget* parent) : QWidget(parent) {
        setObjectName("preview-guide-overlay");
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void setGuide(const QRectF& guide, bool drawn) {
        if (guide == guide_ && drawn == drawn_) return;
        guide_ = guide;
        drawn_ = drawn;
        update();
    }
    const QRectF& guide() const { return guide_; }
    bool drawn() const { return drawn_; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!drawn_ || guide_.isEmpty()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = Palette::withAlpha(Qt::white, 0.82);
        painter.setPen(QPen(ink, PreviewGuideLayout::outlineWidth));
        const double radius = PreviewGuideLayout::cornerRadius(guide_);
        painter.drawRoundedRect(guide_, radius, radius);
        painter.setPen(QPen(ink, PreviewGuideLayout::crossWidth));
        const QPointF centre = guide_.center();
        const double arm = PreviewGuideLayout::crossArm;
        painter.drawLine(centre - QPointF(arm, 0), centre + QPointF(arm, 0));
        painter.drawLine(centre - QPointF(0, arm), centre + QPointF(0, arm));
    }

private:
    QRectF guide_;
    bool drawn_ = true;
};

// A message set in a room of the live area: its frame and its font.
struct MessageFit {
    QRectF frame;
    QFont font;
};

// The message on whole pixels inside `room`, in the largest size from the
// usual one down to the smallest that sets it without breaking a word, its
// bottom edge at `anchor` where the room allows and lower where it does
// not; none where no size fits.
std::optional<MessageFit> fitMessage(const StyledText& message, const QRectF& room, double anchor) {
    const double left = std::ceil(room.left());
    const double width = std::floor(room.right()) - left;
    const double top = std::ceil(room.top());
    const double bottom = std::floor(room.bottom());
    if (width <= 0 || bottom <= top) return std::nullopt;
    for (double size = 11; size >= smallestMessageFont; size -= 0.5) {
        const QFont font = KitFont::system(size);
        const double needed = DesignKit::height(message.text, font, width, message.lineHeightMultiple);
        if (needed > bottom - top || DesignKit::widestUnbreakable(message.text, font) > width) continue;
        const double blockTop = std::max(top, std::min(std::floor(anchor), bottom) - needed);
        return MessageFit{QRectF(left, blockTop, width, needed), font};
    }
    return std::nullopt;
}

}  // namespace

// The black, rounded area that shows the picture, mirrored and filling it.
class WorkspacePreviewColumn::LiveView final : public QWidget {
public:
    explicit LiveView(QWidget* parent) : QWidget(parent) { setObjectName("setup-live-camera-preview"); }

    void setPicture(const QImage& image) {
        picture_ = image.mirrored(CameraDirectionPolicy::previewMirrored, false);
        update();
    }

    void clearPicture() {
        picture_ = QImage();
        update();
    }

    bool hasPicture() const { return !picture_.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(rect()), 12, 12);
        painter.setClipPath(rounded);
        painter.fillRect(rect(), Qt::black);
        if (picture_.isNull()) return;
        const QSizeF covering = QSizeF(picture_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
        const QRectF target((width() - covering.width()) / 2, (height() - covering.height()) / 2, covering.width(),
                            covering.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, picture_);
    }

private:
    QImage picture_;
};

WorkspacePreviewColumn::WorkspacePreviewColumn(QWidget* parent)
    : FlippedView(parent),
      previewCard_(new FlippedView(this)),
      title_(DesignKit::singleLineLabel({}, KitFont::system(13, QFont::DemiBold), Palette::ink(), Qt::AlignLeft,
                                        previewCard_)),
      badge_(new FlippedView(previewCard_)),
      badgeText_(DesignKit::singleLineLabel({}, KitFont::system(9.5, QFont::DemiBold), Palette::blue(),
                                            Qt::AlignHCenter, badge_)),
      direction_(DesignKit::singleLineLabel({}, KitFont::system(13), Palette::ink(), Qt::AlignLeft, previewCard_)),
      live_(new LiveView(previewCard_)),
      unavailable_(DesignKit::wrappingLabel({}, unavailableFont(), Qt::white, unavailableLineHeight, Qt::AlignHCenter,
                                            live_)),
      guide_(new GuideOverlay(live_)),
      cameraChipContainer_(new FlippedView(live_)),
      cameraChip_(DesignKit::singleLineLabel({}, KitFont::system(9.5, QFont::DemiBold), Qt::white, Qt::AlignLeft,
                                             cameraChipContainer_)),
      instructionBanner_(banner(Palette::withAlpha(Qt::black, 0.6),
                                DesignKit::wrappingLabel({}, KitFont::system(9.5), Qt::white, 1.25, Qt::AlignHCenter),
                                live_)),
      instruction_(instructionBanner_->findChild<WrappingLabel*>()),
      cameraErrorBanner_(banner(Palette::dangerWash(),
                                DesignKit::wrappingLabel({}, KitFont::system(10), Palette::danger(), 1.2,
                                                         Qt::AlignHCenter),
                                live_)),
      cameraError_(cameraErrorBanner_->findChild<WrappingLabel*>()),
      distanceCard_(new FlippedView(this)),
      distanceTitle_(DesignKit::singleLineLabel({}, KitFont::system(12, QFont::DemiBold), Palette::ink(),
                                                Qt::AlignLeft, distanceCard_)),
      distanceSubtitle_(DesignKit::wrappingLabel({}, KitFont::system(9.5), Palette::sub(), 1.15, Qt::AlignLeft,
                                                 distanceCard_)) {
    setObjectName("workspace-preview-column");
    previewCard_->setObjectName("setup-preview-card");
    WorkspaceStyle::section(previewCard_, false);
    badge_->setCornerRadius(8);
    badge_->setBackgroundColor(Palette::withAlpha(Palette::blue(), 0.1));
    direction_->setObjectName("setup-direction-guidance");
    unavailable_->setObjectName("setup-preview-unavailable");
    cameraChipContainer_->setCornerRadius(8);
    cameraChipContainer_->setBackgroundColor(Palette::withAlpha(Qt::black, 0.58));
    cameraChip_->setObjectName("setup-camera-chip");
    instructionBanner_->setObjectName("preview-start-instruction");
    cameraErrorBanner_->setObjectName("setup-camera-error");
    distanceCard_->setObjectName("setup-distance-guide");
    WorkspaceStyle::section(distanceCard_, false);
    for (std::size_t i = 0; i < distanceItems_.size(); ++i) {
        FlippedView* tile = new FlippedView(distanceCard_);
        WorkspaceStyle::section(tile, false);
        tile->setCornerRadius(8);
        tile->setBackgroundColor(Palette::surface());
        distanceItems_[i] = tile;
        distanceLabels_[i] =
            DesignKit::wrappingLabel({}, tileFont(), Palette::ink(), tileLabelLineHeight, Qt::AlignHCenter, tile);
    }
}

WorkspacePreviewColumn::~WorkspacePreviewColumn() = default;

QWidget* WorkspacePreviewColumn::live() const { return live_; }

bool WorkspacePreviewColumn::showsPicture() const { return live_->hasPicture(); }

void WorkspacePreviewColumn::apply(std::shared_ptr<CameraSession> session, bool isBuiltIn,
                                   const std::string& emptyMessage, const std::optional<CameraInfo>& unopenedCamera) {
    namespace Texts = Copy::Workspace;
    title_->setText(q(Texts::previewTitle()));
    badgeText_->setText(q(Texts::previewBadge()));
    direction_->setText(q(Texts::directionGuidance()));

    setText(unavailable_, session ? std::string() : emptyMessage);
    unavailable_->setVisible(!session);

    std::optional<bool> builtInCamera;
    if (session) {
        builtInCamera = session->camera().isBuiltIn();
    } else if (unopenedCamera) {
        builtInCamera = unopenedCamera->isBuiltIn();
    }
    namesCamera_ = builtInCamera.has_value();
    cameraChip_->setText(namesCamera_ ? q(Texts::cameraChip(*builtInCamera, session != nullptr)) : QString());
    setText(instruction_, Texts::startChecklist());
    setText(cameraError_, Texts::builtInCameraRequired());
    cameraErrorBanner_->setVisible(!isBuiltIn);

    distanceTitle_->setText(q(Texts::distanceTitle()));
    setText(distanceSubtitle_, Texts::distanceSubtitle());
    for (std::size_t i = 0; i < distanceLabels_.size() && i < std::size(distanceOptions); ++i) {
        setText(distanceLabels_[i], Copy::Setup::distanceGuideItem(distanceOptions[i]));
    }

    if (session != session_) {
        // The reader goes with the old session, and with it its picture.
        feed_.reset();
        live_->clearPicture();
        session_ = std::move(session);
    }
    syncFeed();
    layoutContents();
}

void WorkspacePreviewColumn::syncFeed() {
    const bool wanted = session_ && isVisible();
    if (wanted && !feed_) {
        const QPointer<LiveView> live(live_);
        feed_ = std::make_unique<CameraPreviewFeed>(session_, [live](const QImage& image) {
            if (live) live->setPicture(image);
        });
    } else if (!wanted && feed_) {
        feed_.reset();
    }
}

void WorkspacePreviewColumn::showEvent(QShowEvent* event) {
    FlippedView::showEvent(event);
    syncFeed();
}

void WorkspacePreviewColumn::hideEvent(QHideEvent* event) {
    FlippedView::hideEvent(event);
    syncFeed();
}

void WorkspacePreviewColumn::resizeEvent(QResizeEvent* event) {
    FlippedView::resizeEvent(event);
    layoutContents();
}

QRectF WorkspacePreviewColumn::guideFrame(double W, double L) const {
    const double clearance = cameraErrorBanner_->isHidden() ? PreviewGuideLayout::checklistClearance
                                                            : PreviewGuideLayout::warningClearance;
    return BottomUpFrame::topDown(PreviewGuideLayout::guideRect(QRectF(0, 0, W, L), clearance), L);
}

QRectF WorkspacePreviewColumn::drawnGuide() const {
    const auto* overlay = static_cast<const GuideOverlay*>(guide_);
    return overlay->drawn() ? overlay->guide() : QRectF();
}

bool WorkspacePreviewColumn::placeMessage(double W, double L) {
    StyledText message = unavailable_->styledText();
    message.font = unavailableFont();
    // From the top of the live area: the bottom edge 22 above the middle,
    // and the band between the chip and the highest banner shown.
    const double preferredBottom = L / 2 - 22;
    const double bandTop = chipBottom + messageGap;
    const double bandBottom = L - (cameraErrorBanner_->isHidden() ? instructionTop : cameraErrorTop) - messageGap;
    const QRectF guide = guideFrame(W, L);
    std::optional<MessageFit> fit;
    bool chipGivesWay = false;
    if (!unavailable_->isHidden() && !guide.isEmpty()) {
        // The guide's lines would run through the text: the message keeps
        // clear of them, inside the outline above the cross (just above the
        // middle, as the cross sits), else beside the outline on the chip's
        // side where a short picture makes the guide too narrow for it.
        const double keep = PreviewGuideLayout::outlineWidth / 2 + previewMessageClearance;
        // A pixel more than the cross's square end for its antialiased rim.
        const double crossTop =
            guide.center().y() - PreviewGuideLayout::crossArm - PreviewGuideLayout::crossWidth / 2 - 1;
        const QRectF rooms[] = {
            QRectF(QPointF(guide.left() + keep, std::max(guide.top() + keep, bandTop)),
                   QPointF(guide.right() - keep, std::min(crossTop, bandBottom))),
            QRectF(QPointF(12, bandTop), QPointF(guide.left() - keep, bandBottom)),
        };
        for (const QRectF& room : rooms) {
            fit = fitMessage(message, room, preferredBottom);
            if (fit) break;
        }
        if (!fit) {
            // A live area too short for either: the message takes the
            // chip's place above the outline, the chip giving way while it
            // shows, rather than lie on the outline.
            const double clearOfStroke = PreviewGuideLayout::outlineWidth / 2 + 2;
            fit = fitMessage(message, QRectF(QPointF(12, messageGap), QPointF(W - 12, guide.top() - clearOfStroke)), 0);
            chipGivesWay = fit.has_value();
        }
    }
    QRectF frame;
    if (fit) {
        frame = fit->frame;
        message.font = fit->font;
    } else {
        const double width = std::max(W - 24, 0.0);
        double needed = DesignKit::height(message.text, message.font, width, message.lineHeightMultiple);
        const double preferredHeight = std::max(40.0, needed);
        frame = QRectF(12, preferredBottom - preferredHeight, width, preferredHeight);
        if (!unavailable_->isHidden() && (frame.top() < bandTop || frame.bottom() > bandBottom)) {
            // A short live area: the message gets smaller and moves down
            // rather than run under the chip or a banner.
            for (double size = 11; needed > bandBottom - bandTop && size > smallestMessageFont;) {
                size -= 0.5;
                message.font = KitFont::system(size);
                needed = DesignKit::height(message.text, message.font, width, message.lineHeightMultiple);
            }
            // Still too long (the built-in warning takes the room): the
            // message takes the chip's place too, the chip giving way while
            // it shows.
            const bool overChip = needed > bandBottom - bandTop;
            const double top =
                overChip ? chipTop : std::max(bandTop, std::min(preferredBottom - needed, bandBottom - needed));
            frame = QRectF(12, top, width, needed);
            chipGivesWay = overChip;
        }
    }
    cameraChipContainer_->setHidden(chipGivesWay || !namesCamera_);
    if (message.font != unavailable_->styledText().font) unavailable_->setStyledText(message);
    DesignKit::setFrame(unavailable_, frame);
    return !fit && !unavailable_->isHidden();
}

void WorkspacePreviewColumn::layoutContents() {
    const double W = width();
    const double H = height();
    const StyledText& subtitle = distanceSubtitle_->styledText();
    const double subtitleHeight =
        std::ceil(DesignKit::height(subtitle.text, subtitle.font, W - 30, subtitle.lineHeightMultiple));
    const double fullLive = H - distanceCardHeight - cardGap - liveTop;
    const bool compact =
        PreviewGuideLayout::guideRect(QRectF(0, 0, W, std::max(fullLive, 0.0))).height() < comfortableGuideHeight;
    // Compact tiles are as high as their longest text and the tile's padding.
    const double t = (W - 30 - 16) / 3;
    const double l = std::max(t - 16, 20.0);
    double tileText = 0;
    for (const WrappingLabel* label : distanceLabels_) {
        const StyledText& text = label->styledText();
        tileText = std::max(tileText, DesignKit::height(text.text, text.font, l, text.lineHeightMultiple));
    }
    const double tileHeight = compact ? std::min(fullTileHeight, std::ceil(tileText) + compactTilePadding)
                                      : fullTileHeight;
    const double cardHeight = compact ? 2 * compactCardPadding + tileHeight + 6 + subtitleHeight : distanceCardHeight;
    BottomUpFrame::place(distanceCard_, QRectF(0, 0, W, cardHeight), H);
    const double gap = compact ? compactCardGap : cardGap;
    const double C = std::max(H - cardHeight - gap, minimumPreviewCard);
    BottomUpFrame::place(previewCard_, QRectF(0, cardHeight + gap, W, C), H);

    const double b = std::ceil(naturalWidth(badgeText_)) + 16;
    const double badgeLeft = W - 15 - b;
    BottomUpFrame::place(badge_, QRectF(badgeLeft, C - 32, b, 23), C);
    badgeText_->setGeometry(badge_->rect());
    BottomUpFrame::place(title_, QRectF(15, C - 29, std::max(badgeLeft - 25, 80.0), 18), C);
    BottomUpFrame::place(direction_, QRectF(15, C - 52, W - 30, 20), C);
    const double L = std::max(C - liveTop, 0.0);
    BottomUpFrame::place(live_, QRectF(0, 0, W, L), C);

    // The warning's banner is placed before the message looks for room.
    BottomUpFrame::place(cameraErrorBanner_, QRectF(12, 60, W - 24, bannerHeight), L);
    const bool messageOverGuide = placeMessage(W, L);
    guide_->setGeometry(0, 0, live_->width(), live_->height());
    static_cast<GuideOverlay*>(guide_)->setGuide(guideFrame(W, L), !messageOverGuide);
    const double chipWidth = std::min(std::ceil(naturalWidth(cameraChip_) + 4) + 12, W - 24);
    BottomUpFrame::place(cameraChipContainer_, QRectF(12, L - 36, chipWidth, 24), L);
    DesignKit::setFrame(cameraChip_, QRectF(cameraChipContainer_->rect()).adjusted(6, 4, -6, -4));
    BottomUpFrame::place(instructionBanner_, QRectF(12, 12, W - 24, bannerHeight), L);
    placeInBanner(instruction_, instructionBanner_);
    placeInBanner(cameraError_, cameraErrorBanner_);
    guide_->update();

    distanceTitle_->setHidden(compact);
    if (compact) {
        BottomUpFrame::place(distanceSubtitle_,
                             QRectF(15, compactCardPadding + tileHeight + 6, W - 30, subtitleHeight), cardHeight);
    } else {
        BottomUpFrame::place(distanceTitle_, QRectF(15, 109, W - 30, 17), cardHeight);
        BottomUpFrame::place(distanceSubtitle_, QRectF(15, 73, W - 30, 30), cardHeight);
    }
    for (std::size_t i = 0; i < distanceItems_.size(); ++i) {
        BottomUpFrame::place(distanceItems_[i],
                             QRectF(15 + static_cast<double>(i) * (t + 8), compact ? compactCardPadding : 12, t,
                                    tileHeight),
                             cardHeight);
        const StyledText& text = distanceLabels_[i]->styledText();
        const double h = std::min(tileHeight - 8, DesignKit::height(text.text, text.font, l, text.lineHeightMultiple));
        BottomUpFrame::place(distanceLabels_[i], QRectF(8, (tileHeight - h) / 2, l, h), tileHeight);
    }
}
