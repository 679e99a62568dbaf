#include "DavivEruZiv/Windows/ParticipantWindowSizing.h"

#include <algorithm>
#include <cmath>

namespace ParticipantWindowSizing {
namespace {

constexpr int horizontalAllowance = 28;
constexpr int verticalAllowance = 52;
constexpr int pageMargin = 12;

// The allowances were made for a title bar and a menu bar outside the
// canvas; here the menu bar is inside the window, so the chrome it really
// takes limits the canvas as well.
QSize limits(const std::optional<QSize>& visible, const QSize& chrome) {
    if (!visible) return noScreenLimits;
    return {std::min(visible->width() - horizontalAllowance, visible->width() - chrome.width()),
            std::min(visible->height() - verticalAllowance, visible->height() - chrome.height())};
}

int wholePixels(double value) { return static_cast<int>(std::ceil(value)); }

}  // namespace

QSize workspaceContentSize(const std::optional<QSize>& visible, const QSize& chrome) {
    const QSize unclamped = visible ? QSize(visible->width() - horizontalAllowance, visible->height() - verticalAllowance)
                                    : noScreenLimits;
    QSize size{std::clamp(unclamped.width(), 900, 1420), std::clamp(unclamped.height(), 620, 900)};
    if (!visible) return size;
    // Below the smallest fitted screen the window keeps that screen's size:
    // the page cannot be laid out readably in less.
    const QSize room = visible->expandedTo(smallestFittedScreen) - chrome;
    return size.boundedTo(room);
}

QSize pageContentSize(const QSizeF& pageSize, const std::optional<QSize>& visible, const QSize& chrome) {
    const QSize limit = limits(visible, chrome);
    return {std::min(limit.width(), wholePixels(pageSize.width()) + 2 * pageMargin),
            std::min(limit.height(), wholePixels(pageSize.height()) + 2 * pageMargin)};
}

QRect pageFrame(const QSizeF& pageSize, const QSize& canvas) {
    const int width = std::max(0, std::min(wholePixels(pageSize.width()), canvas.width() - 2 * pageMargin));
    const int height = std::max(0, std::min(wholePixels(pageSize.height()), canvas.height() - 2 * pageMargin));
    // Centres as Auto Layout does, rounding the origin to whole pixels.
    const int x = static_cast<int>(std::floor((canvas.width() - width) / 2.0));
    const int y = static_cast<int>(std::floor((canvas.height() - height) / 2.0));
    return {x, y, width, height};
}

}  // namespace ParticipantWindowSizing
