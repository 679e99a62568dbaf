#include "DavivEruZiv/Windows/MessageBox.h"

#include <deque>
#include <utility>

#include <QAbstractButton>
#include <QMessageBox>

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
        answers().pop_front();
        if (QAbstractButton* pressed = answer(box)) return pressed;
    }
    box.exec();
    return box.clickedButton();
}

}  // namespace MessageBox
