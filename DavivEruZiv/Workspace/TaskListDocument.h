#pragma once
// The scrolling content of the sidebar's task list: the cards in the given
// order, under one heading per run of a day group, each as a row of at
// least 44 px with a round badge, its code and title, and its state; a title
// wraps whole, and a row grows where it needs more lines. The current card's
// row is highlighted and wrapped in a "setup-task-<code>-current" view.
// Main thread only.
#include <vector>

#include "DavivEruZiv/Workspace/TaskCardPresentation.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

class FlippedView;

namespace TaskListDocument {

struct Context {
    // The card the window is about.
    SessionCode current = SessionCode::s1;
    SessionTaskSnapshot task;
    // The window is in preparation mode.
    bool isPreparing = false;
};

// `width` wide; 8 px high and empty for no cards.
FlippedView* build(const std::vector<TaskCardPresentation>& cards, const Context& context, double width);

// One row, `width` wide and 44 high or as high as its wrapped title needs,
// titled from the participant's plan when it holds the card and from the
// presentation otherwise.
FlippedView* buildRow(const TaskCardPresentation& card, const Context& context, const TaskPlan& plan, double width);

}  // namespace TaskListDocument
