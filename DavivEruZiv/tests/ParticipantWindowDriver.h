#pragma once
// Walks the participant's pages as a participant would, by the object names
// of their widgets, in whatever window of the application shows them: the
// address, the masked profile, the acknowledgements, the legal name and a
// drawn signature, then on the workspace a card's preparation, its form and
// Start. Every step first waits for its widget, running the event loop until
// an event brings it (the control plane's answers arrive as events); a bound
// only turns a hang into a failure. Main thread only.
#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include "DavivEruZiv/Onboarding/SignaturePadView.h"

class ParticipantWindowDriver {
public:
    // Generous: a real control plane and a camera answer well within it; a
    // whole recording and its upload get a bound of their own.
    static constexpr int boundMilliseconds = 60000;

    // The visible widget of that name in any window, or none.
    template <typename T = QWidget>
    static T* find(const QString& name) {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible()) continue;
            if (auto* self = qobject_cast<T*>(window); self && window->objectName() == name) return self;
            for (T* widget : window->findChildren<T*>(name)) {
                if (widget->isVisible()) return widget;
            }
        }
        return nullptr;
    }

    // Runs the event loop until `done` holds; false (with `failure` saying
    // what was awaited) when the bound passed first.
    bool waitUntil(const std::function<bool()>& done, const std::string& what, int milliseconds = boundMilliseconds) {
        if (done()) return true;
        bool expired = false;
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [&expired] { expired = true; });
        bound.start(milliseconds);
        while (!done()) {
            if (expired) {
                failure = "timed out waiting for " + what;
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    // The visible, enabled widget of that name, once it is there.
    template <typename T = QWidget>
    T* waitFor(const QString& name) {
        T* found = nullptr;
        waitUntil(
            [&] {
                found = find<T>(name);
                return found != nullptr && found->isEnabled();
            },
            name.toStdString());
        return found;
    }

    bool click(const QString& name) {
        auto* button = waitFor<QAbstractButton>(name);
        if (button == nullptr) return false;
        button->click();
        return true;
    }

    // The identity page: the address typed and submitted.
    bool submitEmail(const std::string& email) {
        auto* field = waitFor<QLineEdit>("identity-email-field");
        if (field == nullptr) return false;
        field->setText(QString::fromStdString(email));
        return click("identity-primary-action");
    }

    // The identity page's second screen: the masked profile confirmed.
    bool confirmProfile() {
        if (waitFor("identity-profile-card") == nullptr) return false;
        return click("identity-primary-action");
    }

    // The consent page: every acknowledgement ticked, the legal name typed
    // and a signature drawn where the policy asks for them, then accepted.
    bool acceptConsent(const std::string& legalName) {
        return fillConsent(legalName) && click("consent-accept");
    }

    // The consent page filled in as acceptConsent fills it, not accepted.
    bool fillConsent(const std::string& legalName) {
        if (waitFor("consent-card") == nullptr) return false;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible()) continue;
            for (auto* box : window->findChildren<QAbstractButton*>()) {
                if (box->objectName().startsWith("consent-acknowledgement-") && !box->isChecked()) box->click();
            }
        }
        if (auto* name = find<QLineEdit>("consent-legal-name")) name->setText(QString::fromStdString(legalName));
        if (auto* pad = find<SignaturePadView>("consent-signature-pad")) sign(*pad);
        return true;
    }

    // The workspace overview of `code`: its preparation asked for.
    bool prepareCard(const std::string& code) {
        if (waitFor(QString::fromStdString("setup-task-" + code + "-current")) == nullptr &&
            waitFor(QString::fromStdString("setup-task-" + code)) == nullptr) {
            return false;
        }
        return click("workspace-primary-action");
    }

    // The preparation form: the first offered answer of every question,
    // the confirmation ticked, then Start.
    bool completeFormAndStart() {
        if (waitFor("setup-confirmation-checkbox") == nullptr) return false;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible()) continue;
            for (auto* box : window->findChildren<QComboBox*>()) {
                if (!box->objectName().startsWith("setup-choice-") || !box->isVisible() || box->count() < 2) continue;
                box->setCurrentIndex(1);
                emit box->activated(1);
            }
        }
        auto* confirmation = find<QAbstractButton>("setup-confirmation-checkbox");
        if (confirmation != nullptr && !confirmation->isChecked()) confirmation->click();
        return click("workspace-primary-action");
    }

    // A key pressed in `target` (the focused widget of the active window
    // when none), as the keyboard would send it.
    static void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, QWidget* target = nullptr) {
        if (target == nullptr) target = QApplication::focusWidget();
        if (target == nullptr) target = QApplication::activeWindow();
        if (target == nullptr) return;
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers);
        QCoreApplication::sendEvent(target, &release);
    }

    std::string failure;

private:
    static void sign(QWidget& pad) {
        const std::vector<QPointF> stroke{{40, 60}, {90, 40}, {140, 70}, {200, 50}};
        send(pad, QEvent::MouseButtonPress, stroke.front(), Qt::LeftButton, Qt::LeftButton);
        for (std::size_t i = 1; i + 1 < stroke.size(); ++i) {
            send(pad, QEvent::MouseMove, stroke[i], Qt::NoButton, Qt::LeftButton);
        }
        send(pad, QEvent::MouseButtonRelease, stroke.back(), Qt::LeftButton, Qt::NoButton);
    }

    static void send(QWidget& pad, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, pad.mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&pad, &event);
    }
};
