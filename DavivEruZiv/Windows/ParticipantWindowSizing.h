#pragma once
// The size rules of the one participant window: the workspace's fixed size
// from the main screen, a card page's canvas size from its own size and the
// screen, and where a card page sits in the canvas. Sizes are the canvas's
// (the window's content without its menu bar). The window's own parts
// around the canvas (its menu bar, a frame once a window manager has drawn
// one) are the chrome: a canvas never makes the whole window larger than the
// visible area, from a 900x620 screen up. Pure; any thread.
#include <optional>

#include <QRect>
#include <QSize>
#include <QSizeF>

namespace ParticipantWindowSizing {

// The limits used when no screen is known at all.
inline constexpr QSize noScreenLimits{1432, 898};

// The smallest screen every window fits whole, chrome included.
inline constexpr QSize smallestFittedScreen{900, 620};

// Visible width − 28 clamped to 900...1420, visible height − 52 clamped to
// 620...900; without a screen, from noScreenLimits (1420 by 898). Then no
// larger than the visible size less the chrome, and no smaller than the
// smallest fitted screen less the chrome.
QSize workspaceContentSize(const std::optional<QSize>& visible, const QSize& chrome = {});

// The page's size plus a 12 px margin on every side, no larger than the
// visible size − (28, 52) nor the visible size less the chrome (or
// noScreenLimits without a screen). Fractional page sizes round up to whole
// pixels.
QSize pageContentSize(const QSizeF& pageSize, const std::optional<QSize>& visible, const QSize& chrome = {});

// A card page centred in the canvas, never closer than 12 px to its edges.
QRect pageFrame(const QSizeF& pageSize, const QSize& canvas);

}  // namespace ParticipantWindowSizing
