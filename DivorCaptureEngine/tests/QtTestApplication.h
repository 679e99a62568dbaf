#pragma once
// One QApplication for the whole test program, made on first use (widgets,
// socket notifiers and D-Bus all need one). It lives until the program ends.
#include <QApplication>

inline void ensureQtApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "DivorCaptureEngineTests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}
