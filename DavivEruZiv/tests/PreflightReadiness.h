#pragma once
// The preflight's first judgement of a camera, as a test waits for it. The
// wait ends once the page no longer prepares or waits for the camera's first
// second of frames, ready or not. A first judgement that is not ready is given
// a few more of the camera's seconds: the rate is measured over the last one,
// and a second in which a busy machine kept the synthetic camera from its rate
// passes. A camera that stays off its rate fails the test then, naming what
// the page says, instead of waiting out the bound for a readiness that will
// not come.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DivorCaptureEngine/TargetDisplayState.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"

namespace PreflightReadiness {

// Whether the page still prepares the camera or waits for its frames, in
// either language.
inline bool stillJudging(const CollectorDisplayState& page) {
    if (page.resultSucceeded || page.screenPhase != CollectorScreenPhase::preflight) return false;
    for (const char* before : {"Preparing camera", "正在准备摄像头", "Waiting for camera", "等待摄像头"}) {
        if (page.status == before) return true;
    }
    return false;
}

inline std::string described(const CollectorDisplayState& page) {
    std::string text = "the page says \"" + page.status + "\"";
    for (const std::string& line : page.detailLines) text += " | " + line;
    return text;
}

// How long a first judgement that is not ready has to turn ready.
inline constexpr int recoveryMilliseconds = 5000;

// Waits for the first judgement; a success only when it, or one of the few
// after it, is ready.
inline testing::AssertionResult becomesReady(const std::function<const CollectorDisplayState&()>& page) {
    if (!waitFor([&] { return !stillJudging(page()); })) {
        return testing::AssertionFailure() << "the preflight never judged the camera; " << described(page());
    }
    if (page().resultSucceeded) return testing::AssertionSuccess();
    const std::string first = described(page());
    if (waitFor([&] { return page().resultSucceeded; }, recoveryMilliseconds)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the preflight judged the camera not ready (" << first << "), and "
                                       << recoveryMilliseconds / 1000 << " s later it still was; " << described(page());
}

}  // namespace PreflightReadiness
