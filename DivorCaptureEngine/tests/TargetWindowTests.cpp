/*
 * Checks that the target window covers its screen without a frame, stays on top and is filled by
 * its view.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/tests/QtTestApplication.h"

TEST(TargetWindow, CoversItsScreenBorderlessAboveOtherWindowsWithTheViewAsContent) {
    ensureQtApplication();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Created without a parent; the window adopts it, as checked below, and so deletes it.
    // Deleting it here as well would free it twice.
    auto* view = new TargetWindowView;
    TargetWindow window(screen, view);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor(Qt::black));

    window.display();
    window.bringToFront();
    EXPECT_TRUE(window.isFullScreen());
    EXPECT_EQ(window.screen(), screen);
    EXPECT_EQ(window.geometry(), screen->geometry());
    EXPECT_EQ(view->parentWidget(), &window);
    EXPECT_EQ(view->geometry(), window.rect());
}
