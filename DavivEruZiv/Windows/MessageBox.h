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

}  // namespace MessageBox
