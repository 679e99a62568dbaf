// Which stopped upload keeps its progress in view: only the one whose
// problem the card shows, only while nothing runs, only when that problem
// is retried without the participant.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "DavivEruZiv/Services/UploadActivitySnapshot.h"

namespace {

QueuedCollection queued(const std::string& id) { return {"/data/sessions/" + id, id, QueuedCollectionSource::resumable, 9, 39}; }

struct WaitingCase {
    std::string name;
    UploadActivitySnapshot snapshot;
    std::optional<std::string> waiting;
};

void PrintTo(const WaitingCase& c, std::ostream* out) { *out << c.name; }

UploadActivitySnapshot stopped(std::map<std::string, UploadProblem> failures) {
    UploadActivitySnapshot snapshot;
    snapshot.queue = UploadQueueSnapshot{3, 0, {queued("col_a"), queued("col_b")}, std::nullopt};
    snapshot.failures = std::move(failures);
    return snapshot;
}

UploadActivitySnapshot with(UploadActivitySnapshot snapshot, const std::function<void(UploadActivitySnapshot&)>& change) {
    change(snapshot);
    return snapshot;
}

const WaitingCase waitingCases[] = {
    {"ConnectionDropped", stopped({{"col_b", UploadProblem::network()}}), "col_b"},
    {"ServerBusy", stopped({{"col_a", UploadProblem::rejected(503)}}), "col_a"},
    {"RefusedForGood", stopped({{"col_a", UploadProblem::rejected(400)}}), std::nullopt},
    {"LocalData", stopped({{"col_a", UploadProblem::localData()}}), std::nullopt},
    // The card shows the first failure's texts; its collection is the one whose parts go with them.
    {"TheShownFailureDecides", stopped({{"col_a", UploadProblem::localData()}, {"col_b", UploadProblem::network()}}),
     std::nullopt},
    {"AnUploadRuns",
     with(stopped({{"col_b", UploadProblem::network()}}), [](auto& s) { s.active = queued("col_a"); }), std::nullopt},
    {"ASignInIsNeeded",
     with(stopped({{"col_b", UploadProblem::network()}}), [](auto& s) { s.authorizationBlocked = {"col_a"}; }),
     std::nullopt},
    {"TheEventOutboxFailed",
     with(stopped({{"col_b", UploadProblem::network()}}),
          [](auto& s) { s.eventQueueProblem = UploadProblem::localData(); }),
     std::nullopt},
    // An event of a collection whose session is no longer queued.
    {"NotQueued", stopped({{"col_z", UploadProblem::network()}}), std::nullopt},
    {"NoScan", with(stopped({{"col_b", UploadProblem::network()}}), [](auto& s) { s.queue.reset(); }), std::nullopt},
};

class WaitingUpload : public testing::TestWithParam<WaitingCase> {};

TEST_P(WaitingUpload, Case) {
    const auto found = GetParam().snapshot.waitingUpload();
    EXPECT_EQ(found ? std::optional<std::string>(found->collectionID) : std::nullopt, GetParam().waiting);
    if (found) {
        EXPECT_EQ(*found, queued(found->collectionID));
    }
}

INSTANTIATE_TEST_SUITE_P(Services, WaitingUpload, testing::ValuesIn(waitingCases),
                         [](const testing::TestParamInfo<WaitingCase>& c) { return c.param.name; });

}  // namespace
