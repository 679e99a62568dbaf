#pragma once
// The updater of the installed program. On Linux the program is updated by
// the package manager, never by itself: there is nothing to start and nothing
// to check, so every operation does nothing and a check is never running.
#include "DavivEruZiv/Services/UpdaterDriving.h"

class SoftwareUpdaterDriver final : public UpdaterDriving {
public:
    bool canCheckForUpdates() const override { return true; }
    void startUpdater() override {}
    void checkForUpdates() override {}
};
