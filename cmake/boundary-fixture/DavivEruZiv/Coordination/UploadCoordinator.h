#pragma once
#include "DavivEruZiv/Workspace/ProgressView.h"
