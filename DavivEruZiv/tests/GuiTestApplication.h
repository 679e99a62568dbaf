#pragma once
// The one QApplication of a test program, made on first use, on the offscreen
// platform unless the environment names another.
#include <QApplication>
#include <QtGlobal>

inline QApplication& guiTestApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "DavivEruZivTests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: widgets that outlive a test must not meet a dead application.
    return *new QApplication(argc, argv);
}
