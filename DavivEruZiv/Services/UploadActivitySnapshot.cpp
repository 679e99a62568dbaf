#include "DavivEruZiv/Services/UploadActivitySnapshot.h"

std::optional<UploadProblem> UploadActivitySnapshot::problem() const {
    if (!authorizationBlocked.empty()) return UploadProblem::authorization();
    if (eventQueueProblem) return eventQueueProblem;
    if (!failures.empty()) return failures.begin()->second;
    return std::nullopt;
}
