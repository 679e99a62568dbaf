#pragma once
// The size rules of the one participant window: the workspace's fixed size
// from the main screen, a card page's canvas size from its own size and the
// screen, and where a card page sits in the canvas. Sizes are the canvas's
// (the window's content without its menu bar). Pure; any thread.
#include <optional>

#include <QRect>
#include <QSize>
#include <QSizeF>

namespace ParticipantWindowSizing {

// The limits used when no screen is known at all.
inline constexpr QSize noScreenLimits{1432, 898};

// Visible width − 28 clamped to 900...1420, visible height − 52 clamped to
// 620...900; without a screen, from noScreenLimits (1420 by 898).
QSize workspaceContentSize(const std::optional<QSize>& visible);

// The page's size plus a 12 px margin on every side, no larger than the
// visible size − (28, 52) (or noScreenLimits without a screen). Fractional
// page sizes round up to whole pixels.
QSize pageContentSize(const QSizeF& pageSize, const std::optional<QSize>& visible);

// A card page centred in the canvas, never closer than 12 px to its edges.
QRect pageFrame(const QSizeF& pageSize, const QSize& canvas);

}  // namespace ParticipantWindowSizing
