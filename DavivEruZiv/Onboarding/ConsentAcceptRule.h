#pragma once
// When the consent page's accept button may be pressed, what its status
// line says, and what it says after the consent gate refused an accept.
// Texts follow the current interface language. Pure; main thread for the
// texts.
#include <cstddef>
#include <string>

#include "DivorMacCore/ControlPlane/ConsentGate.h"

namespace ConsentAcceptRule {

struct Input {
    std::size_t ticked = 0;
    std::size_t total = 0;
    // As trimmed from the field; counted in user-perceived characters.
    std::string signerName;
    bool drawingGiven = false;
    bool nameDemanded = false;
    bool drawingDemanded = false;
    bool decided = false;
};

struct State {
    bool acceptEnabled = false;
    std::string status;
    // The colour follows the name's length alone, whatever the line says.
    bool statusIsDanger = false;
};

// Enabled with every acknowledgement ticked, a demanded name and drawing
// given, a name of at most consentSignerNameLimit characters and no
// outcome handed out yet. The status names the first thing missing:
// acknowledgements, a name that is too long, the name, the drawing.
State evaluate(const Input& input);

// Why the gate refused: each refusal names what the participant can do.
std::string refusal(const ConsentError::Case& refused);

}  // namespace ConsentAcceptRule
