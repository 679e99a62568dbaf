/*
 * Runs alerts for real or from one shared queue of answers. Both exec and open take at most one
 * answer, from the front, and an answer that returns null leaves the alert waiting to be closed.
 */
#include "DavivEruZiv/Windows/MessageBox.h"

#include <deque>
#include <utility>

#include <QAbstractButton>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>

namespace MessageBox {
namespace {

std::deque<Answer>& answers() {
    static std::deque<Answer> queue;
    return queue;
}

}  // namespace

void setNextAnswer(Answer answer) { answers().push_back(std::move(answer)); }

int pendingAnswerCount() { return static_cast<int>(answers().size()); }

void clearAnswers() { answers().clear(); }

QAbstractButton* exec(QMessageBox& box) {
    if (!answers().empty()) {
        const Answer answer = std::move(answers().front());
        // Removed before it is called, so an answer that brings up another alert does not answer
        // that one too.
        answers().pop_front();
        if (QAbstractButton* pressed = answer(box)) return pressed;
    }
    box.exec();
    return box.clickedButton();
}

void open(QMessageBox* box, std::function<void(QAbstractButton* pressed)> finished) {
    QObject::connect(box, &QDialog::finished, box, [box, finished = std::move(finished)] {
        QAbstractButton* pressed = box->clickedButton();
        box->deleteLater();
        if (finished) finished(pressed);
    });
    box->open();
    if (answers().empty()) return;
    Answer answer = std::move(answers().front());
    answers().pop_front();
    // With the box as context, the queued call is dropped if the box is destroyed first.
    QMetaObject::invokeMethod(
        box,
        [box, answer = std::move(answer)] {
            if (!box->isVisible()) return;
            if (QAbstractButton* pressed = answer(*box)) pressed->click();
        },
        Qt::QueuedConnection);
}

}  // namespace MessageBox
