#pragma once
// The long document of the consent page, built whole in the current
// language from the policy and the participant's input so far: what is
// collected, what it is used for, retention and deletion, the collecting
// party (each fixed explanation beside the policy's own wording), the
// acknowledgement boxes, the signature section and the policy hash. Policy
// texts are plain text. The only view that survives a rebuild is the
// signature pad, which moves into the new document. Main thread only.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DivorMacCore/ControlPlane/ConsentPolicy.h"

class FlippedView;
class SignaturePadView;
class WrappingCheckbox;
class ZoruzoButton;
class ZoruzoTextField;

namespace ConsentDocument {

// What the document shows of the participant's input.
struct Input {
    std::set<std::string> acknowledgedPointIDs;
    std::string signerName;
    // Reused when the policy asks for a drawing; made when none exists yet.
    SignaturePadView* signaturePad = nullptr;
};

// The built document and its inputs, which the page wires up. The
// controls are children of `view`, which has no parent yet.
struct Parts {
    FlippedView* view = nullptr;
    std::vector<std::pair<std::string, WrappingCheckbox*>> acknowledgementBoxes;
    ZoruzoTextField* nameField = nullptr;
    SignaturePadView* signaturePad = nullptr;
    ZoruzoButton* clearButton = nullptr;
};

// The document `width` wide and as high as its content.
Parts build(const ConsentPolicy& policy, const std::string& identityLabel, const Input& input, double width);

}  // namespace ConsentDocument
