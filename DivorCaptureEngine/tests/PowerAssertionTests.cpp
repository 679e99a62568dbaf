/*
 * Tests DisplaySleepAssertion against a D-Bus session bus started for each test, with a fake
 * screen saver registered on it when the test asks for one. The assertion calls through the client
 * connection from the test's thread, while the fake answers through the service connection on a
 * thread of its own and records each inhibition and returned cookie under a mutex. The tests then
 * read those records to check single acquisition, release, destruction and refusal. The last test
 * leaves the fake out and uses an X server instead.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/PowerAssertion.h"
#include "DivorCaptureEngine/tests/QtTestApplication.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"

namespace {

// A private session bus for one test; address() is empty when none could start.
class PrivateSessionBus {
public:
    // The daemon prints its address and then its process id, and the two reads rely on that order.
    // popen succeeds even when dbus-daemon is not installed, because it only starts a shell; in
    // that case the reads get nothing and the address stays empty.
    PrivateSessionBus() {
        FILE* output = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!output) return;
        char line[512];
        if (std::fgets(line, sizeof line, output)) address_ = trimmed(line);
        if (std::fgets(line, sizeof line, output)) pid_ = std::atoi(line);
        ::pclose(output);
        // Without a process id the destructor could not stop the daemon, so such a bus is reported
        // as not started.
        if (pid_ <= 0) address_.clear();
    }
    ~PrivateSessionBus() {
        // The guard matters because kill treats zero and negative ids as groups: with the initial
        // -1 it would signal every process this user may signal. The daemon has forked away, so
        // its id is the only handle on it.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    // A copy would signal the same process a second time when destroyed.
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    // fgets keeps the line ending, which must not become part of the bus address.
    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    std::string address_;
    int pid_ = -1;
};

// The desktop's screen saver as the assertion sees it: counts inhibitions,
// remembers which cookies came back, and can refuse with a D-Bus error.
class FakeScreenSaver final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.ScreenSaver")) return false;
        // Messages are handled on the service thread while the test thread reads the records or
        // changes the refusal.
        std::lock_guard lock(mutex_);
        if (message.member() == QLatin1String("Inhibit")) {
            // A refusal is decided before anything is recorded, so a refused call uses up no
            // cookie and does not appear in inhibits().
            if (!refusal.isEmpty()) {
                connection.send(message.createErrorReply(refusal, QStringLiteral("refused")));
                return true;
            }
            // Both arguments are joined into one string so that a test can compare them together.
            // A missing argument reads as empty text.
            inhibitArguments.push_back(message.arguments().value(0).toString().toStdString() + " | " +
                                       message.arguments().value(1).toString().toStdString());
            const uint cookie = nextCookie_++;
            connection.send(message.createReply(QVariant::fromValue(cookie)));
            return true;
        }
        if (message.member() == QLatin1String("UnInhibit")) {
            // Recorded before the reply is sent, so a caller that waited for the reply finds the
            // cookie in releases().
            released.push_back(message.arguments().value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    // Returns a copy made under the lock, so the caller can inspect it while the service thread
    // goes on handling messages.
    std::vector<std::string> inhibits() {
        std::lock_guard lock(mutex_);
        return inhibitArguments;
    }
    std::vector<uint> releases() {
        std::lock_guard lock(mutex_);
        return released;
    }
    // An empty name ends the refusal, and the next Inhibit succeeds.
    void refuseWith(const QString& errorName) {
        std::lock_guard lock(mutex_);
        refusal = errorName;
    }

private:
    std::mutex mutex_;
    QString refusal;
    std::vector<std::string> inhibitArguments;
    std::vector<uint> released;
    uint nextCookie_ = 0;  // 0 is a valid cookie: it must not read as "nothing held"
};

class DisplaySleepAssertionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApplication();
        // dbus-daemon is part of the test machine (scripts/setup installs it).
        ASSERT_FALSE(bus.address().empty()) << "no private session bus could be started (dbus-daemon)";
        const QString address = QString::fromStdString(bus.address());
        // Qt keeps connections by name for the whole process and returns an existing one when the
        // name is already in use. TearDown therefore has to disconnect both names, or the next
        // test would get a connection to this test's bus.
        serviceConnection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, serviceName()));
        clientConnection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, clientName()));
        ASSERT_TRUE(serviceConnection->isConnected());
        ASSERT_TRUE(clientConnection->isConnected());
        // The assertion's calls block their thread, so the service answers from its own.
        serviceThread.start();
        screenSaver.moveToThread(&serviceThread);
    }

    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the connections may not have
        // been made.
        if (serviceConnection) {
            serviceConnection->unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
            QDBusConnection::disconnectFromBus(serviceName());
            QDBusConnection::disconnectFromBus(clientName());
        }
        serviceThread.quit();
        // The thread must have finished before its QThread is destroyed, and before the screen
        // saver it serves goes away.
        serviceThread.wait();
    }

    // The object is registered before the service name is claimed, so a client that can find the
    // name also finds the object behind it.
    void offerScreenSaver() {
        ASSERT_TRUE(serviceConnection->registerVirtualObject(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                             &screenSaver));
        ASSERT_TRUE(serviceConnection->registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    }

    static QString serviceName() { return QStringLiteral("fake-screen-saver"); }
    static QString clientName() { return QStringLiteral("assertion-client"); }

    // Members are destroyed in reverse order, so the bus, declared first, outlives the connections
    // to it.
    PrivateSessionBus bus;
    QThread serviceThread;
    FakeScreenSaver screenSaver;
    std::unique_ptr<QDBusConnection> serviceConnection;
    std::unique_ptr<QDBusConnection> clientConnection;
};

TEST_F(DisplaySleepAssertionTest, AcquireTwiceInhibitsOnceAndReleaseTwiceReleasesOnce) {
    offerScreenSaver();
    DisplaySleepAssertion assertion(*clientConnection, std::nullopt);
    EXPECT_FALSE(assertion.isHeld());
    assertion.acquire();
    assertion.acquire();
    EXPECT_TRUE(assertion.isHeld());
    ASSERT_EQ(screenSaver.inhibits().size(), 1u);
    EXPECT_EQ(screenSaver.inhibits().front(), "DavivEruZiv | Zoruzo gaze data collection is recording");

    assertion.release();
    assertion.release();
    EXPECT_FALSE(assertion.isHeld());
    // The braces make a list of one element with value 0, so this checks the number of releases as
    // well as the cookie.
    EXPECT_EQ(screenSaver.releases(), std::vector<uint>{0});  // the cookie handed out, even though it is 0
}

TEST_F(DisplaySleepAssertionTest, DestructionReleasesAHeldAssertion) {
    offerScreenSaver();
    {
        DisplaySleepAssertion assertion(*clientConnection, std::nullopt);
        assertion.acquire();
    }
    EXPECT_EQ(screenSaver.releases().size(), 1u);
    {
        // An assertion that was never acquired has no cookie to return, so the release count must
        // stay at one.
        DisplaySleepAssertion neverTaken(*clientConnection, std::nullopt);
    }
    EXPECT_EQ(screenSaver.releases().size(), 1u);
}

TEST_F(DisplaySleepAssertionTest, RefusalThrowsHoldsNothingAndALaterAcquireTriesAgain) {
    struct Case {
        std::string name;
        bool serviceRunning;
        std::string expected;
    };
    // The order matters: once the second case registers the service it stays on the bus, so the
    // case without a service has to come first.
    const Case cases[] = {
        {"no screen saver on the bus", false,
         "Could not prevent display sleep (D-Bus error org.freedesktop.DBus.Error.ServiceUnknown)."},
        {"refused by the service", true,
         "Could not prevent display sleep (D-Bus error org.freedesktop.DBus.Error.AccessDenied)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.serviceRunning) {
            offerScreenSaver();
            screenSaver.refuseWith(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
        }
        DisplaySleepAssertion assertion(*clientConnection, std::nullopt);
        try {
            assertion.acquire();
            ADD_FAILURE() << "acquire succeeded";
        } catch (const CaptureEngineError& error) {
            EXPECT_EQ(error.description, c.expected);
            EXPECT_EQ(error.reason, CaptureErrorReason::unspecified);
            EXPECT_TRUE(error.diagnostics.empty());
        }
        EXPECT_FALSE(assertion.isHeld());
        if (c.serviceRunning) {
            // The same object is used again, which shows that a refusal does not leave it unable
            // to acquire. The count of one below is this successful call alone.
            screenSaver.refuseWith({});
            assertion.acquire();
            EXPECT_TRUE(assertion.isHeld());
            EXPECT_EQ(screenSaver.inhibits().size(), 1u);
        }
    }
}

// Desktops without the D-Bus screen saver still keep the display awake through
// the X server's own saver suspension. (Whether the server honours it shows
// only when its saver timeout passes, which a test cannot wait for.)
TEST_F(DisplaySleepAssertionTest, XServerSuspensionAloneHoldsTheAssertion) {
    // offerScreenSaver is not called here, so nothing on the bus can grant the inhibition and the
    // X display has to hold it alone.
    XvfbServer xvfb;
    DisplaySleepAssertion assertion(*clientConnection, xvfb.displayName());
    assertion.acquire();
    EXPECT_TRUE(assertion.isHeld());
    assertion.release();
    EXPECT_FALSE(assertion.isHeld());

    // Neither way is open now: no screen saver on the bus and no X server expected at this
    // display. acquire has to throw and leave nothing held.
    DisplaySleepAssertion unreachable(*clientConnection, std::string(":65000"));
    EXPECT_THROW(unreachable.acquire(), CaptureEngineError);
    EXPECT_FALSE(unreachable.isHeld());
}

}  // namespace
