/*
 * Puts a language selector over the recording view and re-texts the view when the language
 * changes. A click on the selector and a change made elsewhere run through the same function,
 * which syncs the selector, asks for a new preflight report where one applies, and then rewrites
 * the displayed state.
 */
#include "DavivEruZiv/Windows/RecordingScreenLanguage.h"

#include <QPointer>
#include <QPushButton>

#include <utility>

#include "DavivEruZiv/Copy/RecorderCopy.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DivorCaptureEngine/TargetWindowView.h"

namespace RecordingScreenLanguage {

void install(TargetWindowView& view, std::function<void()> refreshPreflight) {
    view.setPresentation(RecorderCopy::display);
    // The selector's callback can outlive the view, so it holds the view weakly and does nothing
    // once it is gone.
    QPointer<TargetWindowView> weakView(&view);
    auto* selector = new LanguageSelector([weakView, refreshPreflight = std::move(refreshPreflight)] {
        if (weakView) followLanguage(*weakView, refreshPreflight);
    });
    selector->setFixedSize(146, 30);
    // The target window's keys are the view's: Space starts, Q and Esc stop.
    // A segment holding the keyboard would take Space from the preflight.
    for (QPushButton* segment : {selector->chineseButton(), selector->englishButton()}) {
        segment->setFocusPolicy(Qt::NoFocus);
    }
    view.setOverlayControl(selector);
    view.setState(RecorderCopy::display(view.state()));
}

void followLanguage(TargetWindowView& view, const std::function<void()>& refreshPreflight) {
    if (auto* selector = qobject_cast<LanguageSelector*>(view.overlayControl())) selector->syncSelection();
    CollectorDisplayState state = view.state();
    // An empty callback is allowed: the page is then only re-texted from the state it holds.
    if (state.screenPhase == CollectorScreenPhase::preflight && refreshPreflight) refreshPreflight();
    view.setState(RecorderCopy::retextedAfterLanguageChange(std::move(state)));
}

}  // namespace RecordingScreenLanguage
