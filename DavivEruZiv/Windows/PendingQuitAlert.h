#pragma once
// The question "quit while uploads are pending?" as every alert that asks
// it words it: the application's own alert and the workspace's sheet.
// Texts in the interface language of the moment it is built. Main thread
// only.
#include "DavivEruZiv/Windows/PendingUploadQuitChoice.h"
#include "DivorMacCore/Upload/WaitingUploads.h"

class QAbstractButton;
class QMessageBox;

namespace PendingQuitAlert {

struct Buttons {
    QAbstractButton* afterUpload = nullptr;
    QAbstractButton* now = nullptr;
    QAbstractButton* cancel = nullptr;
};

// Icon, texts for what waits, and the three buttons; Escape answers Cancel.
Buttons configure(QMessageBox& box, const WaitingUploads& waiting);

// The texts for what waits now, on a question already configured.
void retell(QMessageBox& box, const WaitingUploads& waiting);

// The question on screen, whichever window asks it (the workspace's sheet or
// the application's own alert); none when none is up.
QMessageBox* onScreen();

// Anything but the first two buttons, no button at all included, cancels.
PendingUploadQuitChoice choice(const Buttons& buttons, const QAbstractButton* pressed);

}  // namespace PendingQuitAlert
