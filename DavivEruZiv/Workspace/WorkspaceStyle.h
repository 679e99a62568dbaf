#pragma once
// What the workspace views share: pinning a view to all four edges of its
// container, the look of a section card, and the slim scroller of the
// scrolling columns. Main thread only.
class FlippedView;
class QScrollBar;
class QWidget;

namespace WorkspaceStyle {

// Makes `view` a child of `container` that always fills it.
void pin(QWidget* view, QWidget* container);

// Rounded 12, a 1 px border (the brand blue at 0.25 when highlighted, else
// the line colour) on the card colour.
void section(FlippedView* view, bool highlighted);

// A slim scroller in the look of the page rather than Fusion's bar with arrows.
void slimScrollBar(QScrollBar* bar);

}  // namespace WorkspaceStyle
