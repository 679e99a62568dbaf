#pragma once
// The updater of the installed program. On Linux the program is updated by
// the package manager, never by itself: there is nothing to start and nothing
// to check, so the participant's check is answered with where updates come
// from and a check is never running.
#include "DavivEruZiv/Services/UpdaterDriving.h"

class SoftwareUpdaterDriver final : public UpdaterDriving {
public:
    bool checksForUpdates() const override { return false; }
    bool canCheckForUpdates() const override { return true; }
    void startUpdater() override {}
    void checkForUpdates() override {}
};
