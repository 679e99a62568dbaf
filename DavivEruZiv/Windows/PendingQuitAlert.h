#pragma once
// The question "quit while uploads are pending?" as every alert that asks
// it words it: the application's own alert and the workspace's sheet.
// Texts in the interface language of the moment it is built. Main thread
// only.
#include "DavivEruZiv/Windows/PendingUploadQuitChoice.h"

class QAbstractButton;
class QMessageBox;

namespace PendingQuitAlert {

struct Buttons {
    QAbstractButton* afterUpload = nullptr;
    QAbstractButton* now = nullptr;
    QAbstractButton* cancel = nullptr;
};

// Icon, texts for `count` sessions still to upload, and the three buttons;
// Escape answers Cancel.
Buttons configure(QMessageBox& box, long long count);

// The body for `count` sessions now, on a question already configured.
void retell(QMessageBox& box, long long count);

// The question on screen, whichever window asks it (the workspace's sheet or
// the application's own alert); none when none is up.
QMessageBox* onScreen();

// Anything but the first two buttons, no button at all included, cancels.
PendingUploadQuitChoice choice(const Buttons& buttons, const QAbstractButton* pressed);

}  // namespace PendingQuitAlert
