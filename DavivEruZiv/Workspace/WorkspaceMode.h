#pragma once
// The two modes of the task workspace: the overview of the current card,
// with the card's state, and the preparation of that card (preview and label
// form). The session-setup window runs in one of them at a time.
#include <utility>
#include <variant>

#include "DivorMacCore/Campaign/TaskSchedule.h"

struct WorkspaceMode {
    struct Overview {
        SessionCardState state;
        bool operator==(const Overview&) const = default;
    };
    struct Preparation {
        bool operator==(const Preparation&) const = default;
    };
    using Case = std::variant<Overview, Preparation>;

    static WorkspaceMode overview(SessionCardState state) { return {Overview{std::move(state)}}; }
    static WorkspaceMode preparation() { return {Preparation{}}; }

    bool isPreparation() const { return std::holds_alternative<Preparation>(value); }
    // The card's state in the overview; none in preparation.
    const SessionCardState* overviewState() const {
        const auto* overview = std::get_if<Overview>(&value);
        return overview ? &overview->state : nullptr;
    }

    Case value;
    bool operator==(const WorkspaceMode&) const = default;
};
