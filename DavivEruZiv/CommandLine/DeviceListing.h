#pragma once
// The --list-monitors and --list-cameras commands. Main thread, before any
// application object exists; each prints its listing and gives the exit code:
// 1 when the listing could not be written whole.
namespace DeviceListing {

// Creates the GUI application first: screens are only known through it.
int listMonitors();

int listCameras();

}  // namespace DeviceListing
