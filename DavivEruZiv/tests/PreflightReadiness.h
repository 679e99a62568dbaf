#pragma once
// The preflight's first judgement of a camera, as a test waits for it. The
// wait ends once the page no longer prepares or waits for the camera's first
// second of frames, ready or not: a camera judged off its rate fails the test
// as soon as the page says so, naming what it says, instead of waiting out
// the bound for a readiness that will not come.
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

// Waits for the first judgement; a success only when it is ready.
inline testing::AssertionResult becomesReady(const std::function<const CollectorDisplayState&()>& page) {
    if (!waitFor([&] { return !stillJudging(page()); })) {
        return testing::AssertionFailure() << "the preflight never judged the camera; " << described(page());
    }
    if (!page().resultSucceeded) {
        return testing::AssertionFailure() << "the preflight judged the camera not ready; " << described(page());
    }
    return testing::AssertionSuccess();
}

}  // namespace PreflightReadiness
