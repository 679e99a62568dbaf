#pragma once
// Runs the application's alerts. Tests queue answers in advance, so no alert
// ever waits for a person in a test run. Main thread only.
#include <functional>

class QAbstractButton;
class QMessageBox;

namespace MessageBox {

// Given the fully built alert before it runs: returns the button to press, or
// nullptr to let the alert run modally (after, say, posting a key to it).
using Answer = std::function<QAbstractButton*(QMessageBox&)>;

// Queues an answer for the next alert; answers are used in order, once each.
void setNextAnswer(Answer answer);
int pendingAnswerCount();
void clearAnswers();

// Runs the alert modally, or answers it from the queue; gives the pressed
// button, or nullptr when the alert ended without one.
QAbstractButton* exec(QMessageBox& box);

// The non-blocking form, for sheets: opens `box` (window-modal to its parent
// window) and returns at once. When the alert closes, `finished` gets the
// pressed button, or nullptr, and the box is deleted later. A queued answer
// is given on a later turn of the event loop, once the sheet is up: the
// button it returns is clicked; with nullptr the sheet stays up for
// whatever the answer did to it.
void open(QMessageBox* box, std::function<void(QAbstractButton* pressed)> finished);

}  // namespace MessageBox
