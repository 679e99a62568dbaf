// A page that reaches up to a coordinator: the area check must name this line.
#include "DavivEruZiv/Workspace/ProgressView.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
