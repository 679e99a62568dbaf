#pragma once
// The recording screen's language selector: the view is texted through
// RecorderCopy in every state it is given, and a switch re-texts the page on
// the spot. On the preflight page the recorder's next report carries the new
// texts: `refreshPreflight` asks the recorder for one, and must do nothing
// once the recorder is gone. Main thread only.
#include <functional>

class TargetWindowView;

namespace RecordingScreenLanguage {

// Makes the view text every state it is given, and puts a language selector
// on it.
void install(TargetWindowView& view, std::function<void()> refreshPreflight);

// What a click on the view's selector does, for a language chosen elsewhere
// (the workspace's selector while the window was hidden): the selector shows
// the language in force and the page is texted again in it.
void followLanguage(TargetWindowView& view, const std::function<void()>& refreshPreflight);

}  // namespace RecordingScreenLanguage
