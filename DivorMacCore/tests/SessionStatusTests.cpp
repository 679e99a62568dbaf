/*
 * Checks that session status texts convert both ways without loss, and that training readiness
 * needs the complete status plus both checks.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "DivorMacCore/Protocol/SessionStatus.h"

TEST(SessionStatus, RawTextsDecodeExactly) {
    for (const SessionStatus status : allSessionStatuses) {
        EXPECT_EQ(sessionStatusFromRawValue(rawValue(status)), status);
        EXPECT_EQ(nlohmann::json(status).get<SessionStatus>(), status);
    }
    // The round trip above would pass with any consistent spelling, so one literal text is pinned.
    EXPECT_EQ(nlohmann::json(SessionStatus::aborted), "aborted");
    for (const char* other : {"", "Complete", "complete ", "done"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(sessionStatusFromRawValue(other));
        EXPECT_THROW(nlohmann::json(other).get<SessionStatus>(), nlohmann::json::exception);
    }
}

TEST(SessionStatus, OnlyACompleteSessionWithBothChecksPassedIsTrainingReady) {
    for (const SessionStatus status : allSessionStatuses) {
        for (const bool artifacts : {false, true}) {
            for (const bool quality : {false, true}) {
                // The two digits are artifacts and quality: "complete 10" means the artifacts
                // passed and the quality check failed.
                SCOPED_TRACE(std::string(rawValue(status)) + " " + std::to_string(artifacts) + std::to_string(quality));
                EXPECT_EQ(permitsTrainingReady(status, artifacts, quality),
                          status == SessionStatus::complete && artifacts && quality);
            }
        }
    }
}
