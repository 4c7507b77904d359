/*
 * Drives the login item functions, and the panel and toggle widgets built on them, against real
 * autostart entries on disk. The tests share state through the process environment: init() points
 * XDG_CONFIG_HOME at a fresh temporary folder before a test function or data row runs, and
 * cleanup() deletes that folder. A test then plants an entry text or a blocking file, calls a
 * function or clicks a child widget found by its object name, and compares the resulting status,
 * labels and log lines. main() starts a private session bus ahead of the application object, and
 * the settings button test reaches a fake file manager through it.
 */
#include "OrvoUIKit/LoginItem.h"
#include "OrvoUIKit/LoginItemError.h"
#include "OrvoUIKit/LoginItemPanel/LoginItemPanel.h"
#include "OrvoUIKit/LoginItemPanel/LoginItemToggle.h"

#include "../uikit_support/PrivateSessionBus.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using LoginItem::Status;
// Data columns keep their values as QVariant, so the enum must be a known metatype before
// addColumn<Status>() and QFETCH can use it.
Q_DECLARE_METATYPE(Status)

class LoginItemTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the first test, init() and cleanup() around each test
    // function or data row, and pairs a slot ending in _data with the test of the same name.
    void initTestCase();
    void init();
    void cleanup();

    void statusOfEntry_data();
    void statusOfEntry();
    void registerWritesAnEntryThatStartsThisProgram();
    void execLineRoundTrip_data();
    void execLineRoundTrip();
    void registerRespectsTheUsersSwitch();
    void registerRepairsAMovedBuild();
    void unregister();
    void failuresCarryTheirDetails();
    void folderTest_data();
    void folderTest();
    void namesAndExplanations();

    void panelShowsTheStatus_data();
    void panelShowsTheStatus();
    void panelRegisterAndUnregister();
    void panelFailureThenSuccess();
    void panelWithoutLogCallback();
    void panelPollsWhileShown();
    void panelRefreshesOnActivation();
    void panelLocationWarning();
    void settingsButtonShowsTheEntry();
    void panelShowsPathsAsWritten();

    void toggle();
    void toggleRequiresApproval();

private:
    // Plants the raw text of an entry at entry(), replacing what was there.
    void writeEntry(const QString &text);
    // Asked anew at each call, so the path follows XDG_CONFIG_HOME when init() or a test changes
    // it.
    QString entry() const { return LoginItem::entryPath(); }

    // Owns the configuration folder of the running test; destroying it deletes the folder with its
    // contents.
    std::unique_ptr<QTemporaryDir> m_config;
};

namespace {

// Points at the bus that lives on the stack of main(), which sets this before the tests run and
// outlives them. Not owned here.
UiKitTest::PrivateSessionBus *privateBus = nullptr;

// Finds a descendant by type and object name. A miss ends the whole program through qFatal, so
// callers can use the result without a null check; renaming a widget in the panel or toggle
// therefore breaks the tests here.
template <typename T>
T *child(QWidget &parent, const char *name)
{
    auto *found = parent.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Renders the dot into an image and samples a pixel inside it, so the test sees the painted colour
// and not a property. The point lies away from the edge, where smoothing would blend in the
// background.
QColor dotColor(QWidget &panel)
{
    QWidget *dot = child<QWidget>(panel, "statusDot");
    return dot->grab().toImage().pixelColor(dot->width() / 2, dot->height() / 2);
}

} // namespace

void LoginItemTest::initTestCase()
{
    // The desktop file name becomes the file name of the entry, as init() checks; the application
    // name becomes its Name key. Both must be set before the first entry is written.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.LoginItemTest"));
    QApplication::setApplicationName(QStringLiteral("LoginItemTest"));
}

void LoginItemTest::init()
{
    // A new folder means that a test starts with no entry, whatever the one before left behind.
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    // The path functions read the variable at call time, so setting it here is enough to keep the
    // tests away from the user's own autostart folder. The comparison below proves it before a
    // test writes anything.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
    QCOMPARE(entry(), m_config->path() + QStringLiteral("/autostart/org.example.LoginItemTest.desktop"));
}

void LoginItemTest::cleanup()
{
    // Removes the folder now. XDG_CONFIG_HOME keeps naming the deleted path until the next init().
    m_config.reset();
}

// QVERIFY returns from this helper alone: if the file cannot be opened, the test is marked as
// failed but the caller runs on. The file is closed on return, so the text is on disk when the
// caller asks for the status.
void LoginItemTest::writeEntry(const QString &text)
{
    QDir().mkpath(QFileInfo(entry()).absolutePath());
    QFile file(entry());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

// A null text stands for no file at all. The other rows hold a complete entry, and all but the
// PATH, missing program and malformed ones start this test's own executable, which is sure to
// exist.
void LoginItemTest::statusOfEntry_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Status>("status");

    const QString self = LoginItem::execLine(QCoreApplication::applicationFilePath());
    QTest::newRow("no entry") << QString() << Status::NotRegistered;
    QTest::newRow("this program") << QStringLiteral("[Desktop Entry]\nType=Application\nExec=%1 --hidden\n").arg(self)
                                  << Status::Enabled;
    // A name without a slash is looked up on PATH, and the arguments after it do not count.
    QTest::newRow("program on PATH") << QStringLiteral("[Desktop Entry]\nExec=sh -c true\n") << Status::Enabled;
    QTest::newRow("hidden by the user") << QStringLiteral("[Desktop Entry]\nExec=%1\nHidden=true\n").arg(self)
                                        << Status::RequiresApproval;
    QTest::newRow("switched off in GNOME")
        << QStringLiteral("[Desktop Entry]\nExec=%1\nX-GNOME-Autostart-enabled=false\n").arg(self) << Status::RequiresApproval;
    // Keys count in the [Desktop Entry] group only. Hidden=true below the second group header
    // belongs to that action, so the entry stays enabled.
    QTest::newRow("switch in another group counts not")
        << QStringLiteral("[Desktop Entry]\nExec=%1\n[Desktop Action x]\nHidden=true\n").arg(self) << Status::Enabled;
    QTest::newRow("moved build") << QStringLiteral("[Desktop Entry]\nExec=/nonexistent/build/ferrolink\n") << Status::NotFound;
    QTest::newRow("no Exec") << QStringLiteral("[Desktop Entry]\nType=Application\n") << Status::NotFound;
    // Exec alone would be found here; the missing TryExec program is what turns the result into
    // NotFound.
    QTest::newRow("missing TryExec") << QStringLiteral("[Desktop Entry]\nExec=sh\nTryExec=/nonexistent/x\n") << Status::NotFound;
    // The program /bin/sh may well exist, but a line whose quote does not close yields no program,
    // which counts as NotFound.
    QTest::newRow("unterminated quote") << QStringLiteral("[Desktop Entry]\nExec=\"/bin/sh\n") << Status::NotFound;
}

void LoginItemTest::statusOfEntry()
{
    QFETCH(QString, text);
    QFETCH(Status, status);
    if (!text.isNull())
        writeEntry(text);
    QCOMPARE(LoginItem::status(), status);
    // RequiresApproval and NotFound have an entry on disk too, yet must not count as enabled.
    QCOMPARE(LoginItem::isEnabled(), status == Status::Enabled);
}

void LoginItemTest::registerWritesAnEntryThatStartsThisProgram()
{
    LoginItem::registerItem();
    QCOMPARE(LoginItem::status(), Status::Enabled);
    QFile file(entry());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The group header has to come first, since keys ahead of it would belong to no group.
    QVERIFY(text.startsWith(QLatin1String("[Desktop Entry]\nType=Application\n")));
    QVERIFY(text.contains(QStringLiteral("\nName=LoginItemTest\n")));
    // The surrounding newlines pin the whole line: the entry starts the program with no arguments
    // added.
    QVERIFY(text.contains(QStringLiteral("\nExec=%1\n").arg(LoginItem::execLine(QCoreApplication::applicationFilePath()))));
    // Registering again is harmless.
    LoginItem::registerItem();
    QCOMPARE(LoginItem::status(), Status::Enabled);
}

// Pairs a program path with the Exec text expected for it, before the further escaping that a
// desktop file applies to strings.
void LoginItemTest::execLineRoundTrip_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("line");

    QTest::newRow("plain") << QStringLiteral("/usr/bin/ferrolink") << QStringLiteral("/usr/bin/ferrolink");
    QTest::newRow("blank") << QStringLiteral("/home/a b/ferrolink") << QStringLiteral("\"/home/a b/ferrolink\"");
    // A percent sign starts a field code in an Exec line, so a literal one is doubled: 100%
    // becomes 100%%. That alone calls for no quotes.
    QTest::newRow("percent") << QStringLiteral("/opt/100%/f") << QStringLiteral("/opt/100%%/f");
    // Without the C++ escapes the program is /tmp/"$`\x and the line is "/tmp/\"\$\`\\x": the
    // whole path is quoted and each of the four characters gets a backslash.
    QTest::newRow("quote, dollar, backquote, backslash")
        << QStringLiteral("/tmp/\"$`\\x") << QStringLiteral("\"/tmp/\\\"\\$\\`\\\\x\"");
}

void LoginItemTest::execLineRoundTrip()
{
    QFETCH(QString, program);
    QFETCH(QString, line);
    QCOMPARE(LoginItem::execLine(program), line);
    // The added argument shows that parsing stops after the first word and undoes the quoting, so
    // the blank in "/home/a b/ferrolink" does not split the path.
    QCOMPARE(LoginItem::programOfExecLine(line + QStringLiteral(" --arg")), std::optional<QString>(program));

    // Through a real entry on disk, with the string escapes of the file format on top.
    QTemporaryDir dir;
    // The program path begins with a slash, so it can be appended as it is and keeps its special
    // characters below the temporary folder.
    const QString path = dir.path() + program;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The status is Enabled just when the program is found, so an executable file has to stand at
    // the path. A mistake in either escaping layer would look for another path and give NotFound.
    QFile::copy(QStringLiteral("/bin/true"), path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
    QString escaped = LoginItem::execLine(path);
    // The file format unescapes a string before the Exec rules apply, so backslashes are doubled
    // once more. One backslash in the path is two in the Exec line and four in the file.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    writeEntry(QStringLiteral("[Desktop Entry]\nExec=%1\n").arg(escaped));
    QCOMPARE(LoginItem::status(), Status::Enabled);
}

void LoginItemTest::registerRespectsTheUsersSwitch()
{
    // sh is found on PATH, so Hidden=true is the one thing that keeps this entry from being
    // enabled.
    const QString text = QStringLiteral("[Desktop Entry]\nExec=sh\nHidden=true\n");
    writeEntry(text);
    try {
        LoginItem::registerItem();
        // Reached when no exception came; QFAIL ends the test there.
        QFAIL("register overrode the user's switch");
    } catch (const LoginItemError &error) {
        QCOMPARE(error.errorCase(), LoginItemError::Case::SwitchedOffByUser);
        QCOMPARE(error.description(), QStringLiteral("The login item was switched off in Settings."));
    }
    QFile file(entry());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The refusal must come before any writing: the entry is still the same byte for byte, and the
    // user's choice with it.
    QCOMPARE(QString::fromUtf8(file.readAll()), text);
    QCOMPARE(LoginItem::status(), Status::RequiresApproval);

    // Unregistering does clear it.
    LoginItem::unregisterItem();
    // NotRegistered means that the entry is gone, not merely switched back on, so a later
    // registration starts afresh.
    QCOMPARE(LoginItem::status(), Status::NotRegistered);
}

void LoginItemTest::registerRepairsAMovedBuild()
{
    // An entry whose program is missing is no choice of the user's, so registering may overwrite
    // it, unlike the switched off entry above.
    writeEntry(QStringLiteral("[Desktop Entry]\nExec=/nonexistent/ferrolink\n"));
    QCOMPARE(LoginItem::status(), Status::NotFound);
    LoginItem::registerItem();
    QCOMPARE(LoginItem::status(), Status::Enabled);
}

void LoginItemTest::unregister()
{
    // Nothing to remove is no failure.
    LoginItem::unregisterItem();
    QCOMPARE(LoginItem::status(), Status::NotRegistered);
    LoginItem::registerItem();
    LoginItem::unregisterItem();
    // Checks the disk as well as the status, as an entry emptied or marked hidden would not do.
    QVERIFY(!QFile::exists(entry()));
    QCOMPARE(LoginItem::status(), Status::NotRegistered);
}

void LoginItemTest::failuresCarryTheirDetails()
{
    // The autostart folder cannot be made: a file stands in its place.
    QFile blocker(m_config->filePath(QStringLiteral("autostart")));
    // Opening for writing creates the empty file, so the folder of that name cannot be made even
    // by a user with full rights, where a permission trick would fail.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    try {
        LoginItem::registerItem();
        QFAIL("no failure");
    } catch (const LoginItemError &error) {
        QCOMPARE(error.errorCase(), LoginItemError::Case::WriteFailed);
        QCOMPARE(error.description(), QStringLiteral("The autostart entry could not be written: cannot create the autostart folder"));
        // The path given is that of the entry, although making its parent folder is the step that
        // failed. The description for the user leaves the path out.
        QCOMPARE(error.debugDescription(), QStringLiteral("LoginItemError.writeFailed(path: \"%1\", reason: \"cannot create the "
                                                          "autostart folder\")")
                                               .arg(entry()));
    }
    // The file has to go first, or mkpath() below could not make the autostart folder.
    QVERIFY(blocker.remove());

    // An entry that cannot be removed: a folder with something in it.
    QVERIFY(QDir().mkpath(entry() + QStringLiteral("/inside")));
    // Something does exist at the path, so this differs from the harmless case of nothing to
    // remove and has to be reported.
    QVERIFY_THROWS_EXCEPTION(LoginItemError, LoginItem::unregisterItem());
}

// The rule is a plain prefix test that includes the slash: /usr/ and /opt/ count, while
// /usrlocal/ferrolink and a bare /usr do not.
void LoginItemTest::folderTest_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("installed");

    QTest::newRow("/usr/bin") << QStringLiteral("/usr/bin/ferrolink") << true;
    QTest::newRow("/usr/local/bin") << QStringLiteral("/usr/local/bin/ferrolink") << true;
    QTest::newRow("/opt") << QStringLiteral("/opt/Ferrolink/ferrolink") << true;
    QTest::newRow("home") << QStringLiteral("/home/me/.local/bin/ferrolink") << false;
    QTest::newRow("build folder") << QStringLiteral("/work/build/Ferrolink/ferrolink") << false;
    QTest::newRow("word prefix only") << QStringLiteral("/usrlocal/ferrolink") << false;
    QTest::newRow("no slash after") << QStringLiteral("/usr") << false;
    // The path is compared as written. It would resolve to /usr/bin/x, but it begins with /home/.
    QTest::newRow("not normalised") << QStringLiteral("/home/../usr/bin/x") << false;
}

void LoginItemTest::folderTest()
{
    QFETCH(QString, path);
    QFETCH(bool, installed);
    QCOMPARE(LoginItem::isInApplicationsFolder(path), installed);
}

void LoginItemTest::namesAndExplanations()
{
    QCOMPARE(LoginItem::statusName(Status::NotRegistered), QStringLiteral(".notRegistered"));
    QCOMPARE(LoginItem::statusName(Status::Enabled), QStringLiteral(".enabled"));
    QCOMPARE(LoginItem::statusName(Status::RequiresApproval), QStringLiteral(".requiresApproval"));
    QCOMPARE(LoginItem::statusName(Status::NotFound), QStringLiteral(".notFound"));
    // A value outside the enum still gets a name with its number for the log, but no description.
    // Callers must therefore check the optional before using it.
    QCOMPARE(LoginItem::statusName(static_cast<Status>(7)), QStringLiteral("unknown (7)"));
    QCOMPARE(LoginItem::statusDescription(static_cast<Status>(7)), std::nullopt);
    QCOMPARE(LoginItem::statusDescription(Status::Enabled), std::optional<QString>(QStringLiteral("Will launch at login.")));
    QCOMPARE(*LoginItem::statusDescription(Status::NotRegistered),
             QStringLiteral("Not registered. This is also where you land after unregister()."));
    QVERIFY(LoginItem::statusDescription(Status::RequiresApproval)->contains(QStringLiteral("override this \u2014 only")));
    QVERIFY(LoginItem::statusDescription(Status::NotFound)->startsWith(QStringLiteral("The system can't find")));
}

// An invalid colour stands for the grey dot, which has no fixed value to compare. Registering is
// barred just for an enabled entry and unregistering just when there is no entry; the two states
// in between leave both buttons on.
void LoginItemTest::panelShowsTheStatus_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("dot");
    QTest::addColumn<bool>("canRegister");
    QTest::addColumn<bool>("canUnregister");

    const QString self = LoginItem::execLine(QCoreApplication::applicationFilePath());
    QTest::newRow("not registered") << QString() << QStringLiteral(".notRegistered") << QColor() << true << false;
    QTest::newRow("enabled") << QStringLiteral("[Desktop Entry]\nExec=%1\n").arg(self) << QStringLiteral(".enabled")
                             << QColor(0x2E, 0xB8, 0x4B) << false << true;
    // Register stays available here although it will be refused; the refusal then reaches the user
    // as an error text.
    QTest::newRow("requires approval") << QStringLiteral("[Desktop Entry]\nExec=%1\nHidden=true\n").arg(self)
                                       << QStringLiteral(".requiresApproval") << QColor(0xEF, 0x8A, 0x00) << true << true;
    QTest::newRow("not found") << QStringLiteral("[Desktop Entry]\nExec=/gone\n") << QStringLiteral(".notFound")
                               << QColor(0xE5, 0x39, 0x35) << true << true;
}

void LoginItemTest::panelShowsTheStatus()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QColor, dot);
    QFETCH(bool, canRegister);
    QFETCH(bool, canUnregister);
    if (!text.isNull())
        writeEntry(text);

    // Built after the entry is written, so the first reading already finds it.
    LoginItemPanel panel;
    panel.show();
    // isVisible() on a child needs its window shown, and waiting for exposure lets the layout
    // settle before the dot is grabbed.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QCOMPARE(child<QLabel>(panel, "statusName")->text(), name);
    // Dereferencing is fine because the rows cover the four known states, and these have a
    // description.
    QCOMPARE(child<QLabel>(panel, "explanation")->text(), *LoginItem::statusDescription(panel.status()));
    QVERIFY(child<QLabel>(panel, "explanation")->isVisible());
    QCOMPARE(child<QPushButton>(panel, "registerButton")->isEnabled(), canRegister);
    QCOMPARE(child<QPushButton>(panel, "unregisterButton")->isEnabled(), canUnregister);
    const QColor shown = dotColor(panel);
    if (dot.isValid()) {
        QCOMPARE(shown.rgb(), dot.rgb());
    } else {
        // Grey: the secondary text colour, no hue.
        QCOMPARE(shown.hsvSaturation(), 0);
    }
    QVERIFY(!child<QLabel>(panel, "lastAction")->isVisible());
    QVERIFY(!child<QWidget>(panel, "lastError")->isVisible());
}

void LoginItemTest::panelRegisterAndUnregister()
{
    // Declared before the panel, whose callback holds a reference to it, so that it is destroyed
    // after the panel.
    QStringList reports;
    LoginItemPanel panel([&reports](const QString &line) { reports.append(line); });
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));

    // The click is delivered before mouseClick() returns and the panel acts on it directly, so the
    // results can be compared without waiting.
    QTest::mouseClick(child<QPushButton>(panel, "registerButton"), Qt::LeftButton);
    QCOMPARE(panel.status(), Status::Enabled);
    QCOMPARE(child<QLabel>(panel, "lastAction")->text(), QStringLiteral("register() returned without throwing."));
    QVERIFY(child<QLabel>(panel, "lastAction")->isVisible());
    QVERIFY(!child<QPushButton>(panel, "registerButton")->isEnabled());
    QCOMPARE(child<QLabel>(panel, "explanation")->text(), QStringLiteral("Will launch at login."));

    QTest::mouseClick(child<QPushButton>(panel, "unregisterButton"), Qt::LeftButton);
    QCOMPARE(panel.status(), Status::NotRegistered);
    QCOMPARE(panel.lastAction(), std::optional<QString>(QStringLiteral("unregister() returned without throwing.")));
    QVERIFY(!child<QPushButton>(panel, "unregisterButton")->isEnabled());
    // The log lines are worded apart from the label texts, and there is one for each click;
    // showing and refreshing the panel adds none.
    QCOMPARE(reports, (QStringList{QStringLiteral("Login item register succeeded."),
                                   QStringLiteral("Login item unregister succeeded.")}));
}

void LoginItemTest::panelFailureThenSuccess()
{
    QStringList reports;
    LoginItemPanel panel([&reports](const QString &line) { reports.append(line); });
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QFile blocker(m_config->filePath(QStringLiteral("autostart")));
    // Blocks the folder after the panel is up, so that the failure arises from the click and not
    // from the first reading.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QTest::mouseClick(child<QPushButton>(panel, "registerButton"), Qt::LeftButton);
    const QString failed =
        QStringLiteral("register() failed: The autostart entry could not be written: cannot create the autostart folder");
    QCOMPARE(panel.lastError(), std::optional<QString>(failed));
    QVERIFY(child<QWidget>(panel, "lastError")->isVisible());
    QVERIFY(child<QWidget>(panel, "lastError")->findChild<QLabel *>() != nullptr);
    // The error row is a widget with labels inside, so the message is looked for by its text among
    // them.
    bool shown = false;
    for (QLabel *label : child<QWidget>(panel, "lastError")->findChildren<QLabel *>())
        shown = shown || label->text() == failed;
    QVERIFY(shown);
    QVERIFY(!child<QLabel>(panel, "lastAction")->isVisible());
    QCOMPARE(reports.size(), 1);
    // The log gets the debug description with the path, while the panel shows the plain
    // description.
    QVERIFY(reports.at(0).startsWith(QStringLiteral("Login item register failed: LoginItemError.writeFailed(path: ")));

    QVERIFY(blocker.remove());
    // A success clears the earlier error and brings the action line back, so the two are not shown
    // together.
    QTest::mouseClick(child<QPushButton>(panel, "registerButton"), Qt::LeftButton);
    QVERIFY(!panel.lastError());
    QVERIFY(!child<QWidget>(panel, "lastError")->isVisible());
    QVERIFY(child<QLabel>(panel, "lastAction")->isVisible());
    QCOMPARE(panel.status(), Status::Enabled);

    // And back: a failing unregister replaces the action line with the error line.
    QFile::remove(entry());
    // A folder with content in place of the entry makes the removal fail. The click further down
    // has an effect only if the unregister button stays enabled for such an entry after refresh().
    QVERIFY(QDir().mkpath(entry() + QStringLiteral("/inside")));
    panel.refresh();
    QTest::mouseClick(child<QPushButton>(panel, "unregisterButton"), Qt::LeftButton);
    QVERIFY(panel.lastError() && panel.lastError()->startsWith(QStringLiteral("unregister() failed: ")));
    QVERIFY(!child<QLabel>(panel, "lastAction")->isVisible());
}

void LoginItemTest::panelWithoutLogCallback()
{
    // Without a callback the panel has to skip the report; calling an empty std::function would
    // throw.
    LoginItemPanel panel;
    panel.show();
    QTest::mouseClick(child<QPushButton>(panel, "registerButton"), Qt::LeftButton);
    QCOMPARE(panel.status(), Status::Enabled);
    QVERIFY(panel.lastAction());
}

void LoginItemTest::panelPollsWhileShown()
{
    LoginItemPanel panel;
    // A short interval, set before polling begins at show(), keeps the test quick.
    panel.setPollInterval(std::chrono::milliseconds(20));
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QCOMPARE(panel.status(), Status::NotRegistered);

    // Changed behind the panel's back, as the user's desktop settings would.
    LoginItem::registerItem();
    // QTRY_COMPARE runs the event loop while it waits, which the poll timer needs in order to
    // fire.
    QTRY_COMPARE(panel.status(), Status::Enabled);
    QTRY_COMPARE(child<QLabel>(panel, "statusName")->text(), QStringLiteral(".enabled"));

    panel.hide();
    LoginItem::unregisterItem();
    // Ten intervals of 20 ms pass while the panel is hidden. The outdated Enabled below proves
    // that the polling rests meanwhile.
    QTest::qWait(200);
    QCOMPARE(panel.status(), Status::Enabled);
    // Coming on screen reads at once.
    panel.show();
    // Compared without waiting, so show() itself must read the status and not leave it to the next
    // poll.
    QCOMPARE(panel.status(), Status::NotRegistered);
}

void LoginItemTest::panelRefreshesOnActivation()
{
    LoginItemPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    LoginItem::registerItem();
    // No time is given to the event loop since the change, so the old status still stands and the
    // next step can be credited to the activation.
    QCOMPARE(panel.status(), Status::NotRegistered);
    // Emitted by hand, as a test cannot rely on the window system to change the focus. The panel's
    // slot runs within this call.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    QCOMPARE(panel.status(), Status::Enabled);
    QTest::mouseClick(child<QPushButton>(panel, "unregisterButton"), Qt::LeftButton);
    // The click left the panel at NotRegistered, so this outside change is what the refresh button
    // has to pick up.
    LoginItem::registerItem();
    QTest::mouseClick(child<QPushButton>(panel, "refreshButton"), Qt::LeftButton);
    QCOMPARE(panel.status(), Status::Enabled);
}

void LoginItemTest::panelLocationWarning()
{
    // Not shown, because the test looks at texts and not at visibility.
    LoginItemPanel panel;
    QCOMPARE(child<QLabel>(panel, "bundlePath")->text(), QCoreApplication::applicationFilePath());
    // This test runs from its build folder.
    QVERIFY(!LoginItem::isInApplicationsFolder());
    // The warning row holds several widgets; one label starting with this text is enough. Running
    // the test from below /usr or /opt would break its premise.
    bool warned = false;
    for (QLabel *label : child<QWidget>(panel, "locationWarning")->findChildren<QLabel *>())
        warned = warned || label->text().startsWith(QStringLiteral("Not in /usr or /opt \u2014 registration is unreliable"));
    QVERIFY(warned);
}

void LoginItemTest::settingsButtonShowsTheEntry()
{
    FERRO_REQUIRE(privateBus && privateBus->isRunning(), privateBus ? privateBus->failure() : QStringLiteral("no private bus"));
    // Takes the file manager's place on the private bus and records the addresses it is asked to
    // show, one list for each request.
    UiKitTest::FakeFileManager manager;
    QVERIFY(manager.publish());
    LoginItemPanel panel;
    panel.show();

    // No entry yet: the autostart folder, made for the purpose.
    QTest::mouseClick(child<QPushButton>(panel, "settingsButton"), Qt::LeftButton);
    // The request travels over the bus and is answered from the event loop, hence the waiting
    // comparison.
    QTRY_COMPARE(manager.shown.size(), 1);
    const QString folder = QFileInfo(entry()).absolutePath();
    QCOMPARE(manager.shown.at(0), QStringList{QUrl::fromLocalFile(folder).toString()});
    // init() left the configuration folder empty, so the click must have made the autostart
    // folder.
    QVERIFY(QFileInfo(folder).isDir());

    LoginItem::registerItem();
    QTest::mouseClick(child<QPushButton>(panel, "settingsButton"), Qt::LeftButton);
    QTRY_COMPARE(manager.shown.size(), 2);
    // With an entry present the file itself is shown, not its folder.
    QCOMPARE(manager.shown.at(1), QStringList{QUrl::fromLocalFile(entry()).toString()});

    // Without a file manager on the bus the folder is opened instead.
    manager.withdraw();
    UiKitTest::UrlCatcher catcher;
    // Routes file addresses to the catcher, so the fallback opens no real program on the machine
    // running the tests.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QTest::mouseClick(child<QPushButton>(panel, "settingsButton"), Qt::LeftButton);
    QTRY_COMPARE(catcher.opened.size(), 1);
    QCOMPARE(catcher.opened.at(0), QUrl::fromLocalFile(folder));
    // The handler is global to the application, so it is taken off while the catcher still exists
    // and before other tests run.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void LoginItemTest::toggle()
{
    // The toggle logs in words of its own, "Login item registered." where the panel says "Login
    // item register succeeded.", so the two sets of expectations are not interchangeable.
    QStringList reports;
    LoginItemToggle toggle(QStringLiteral("Open at login"), [&reports](const QString &line) { reports.append(line); });
    toggle.show();
    QVERIFY(QTest::qWaitForWindowExposed(&toggle));
    auto *box = child<QCheckBox>(toggle, "switch");
    QCOMPARE(box->text(), QStringLiteral("Open at login"));
    QVERIFY(!box->isChecked());
    QVERIFY(!child<QWidget>(toggle, "approvalHint")->isVisible());

    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(box->isChecked());
    QCOMPARE(LoginItem::status(), Status::Enabled);
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!box->isChecked());
    QCOMPARE(LoginItem::status(), Status::NotRegistered);

    // A failure shows the bare description and the switch shows the real status.
    QVERIFY(QDir(m_config->filePath(QStringLiteral("autostart"))).removeRecursively());
    // The folder left by the registrations above had to go first, since a file cannot be created
    // under the same name.
    QFile blocker(m_config->filePath(QStringLiteral("autostart")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTest::mouseClick(box, Qt::LeftButton);
    // A click flips a check box by itself; after the failure the toggle has to set it back from
    // the status on disk.
    QVERIFY(!box->isChecked());
    QCOMPARE(child<QLabel>(toggle, "errorText")->text(),
             QStringLiteral("The autostart entry could not be written: cannot create the autostart folder"));
    QVERIFY(child<QLabel>(toggle, "errorText")->isVisible());
    QCOMPARE(reports.size(), 3);
    QCOMPARE(reports.at(0), QStringLiteral("Login item registered."));
    QCOMPARE(reports.at(1), QStringLiteral("Login item unregistered."));
    QVERIFY(reports.at(2).startsWith(QStringLiteral("Login item register failed: LoginItemError.writeFailed(")));

    QVERIFY(blocker.remove());
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(box->isChecked());
    // The successful retry clears the stored error as well as hiding its label.
    QVERIFY(!toggle.errorText());
    QVERIFY(!child<QLabel>(toggle, "errorText")->isVisible());
}

void LoginItemTest::toggleRequiresApproval()
{
    // Uses the other key for a switched off entry than the Hidden=true of the registration test;
    // both lead to RequiresApproval.
    writeEntry(QStringLiteral("[Desktop Entry]\nExec=sh\nX-GNOME-Autostart-enabled=false\n"));
    LoginItemToggle toggle(QStringLiteral("Open at login"));
    toggle.show();
    QVERIFY(QTest::qWaitForWindowExposed(&toggle));
    QVERIFY(!child<QCheckBox>(toggle, "switch")->isChecked());
    QVERIFY(child<QWidget>(toggle, "approvalHint")->isVisible());
    QVERIFY(child<QPushButton>(toggle, "openButton")->isVisible());

    // Switching on cannot override the user's choice; the error says so and the switch stays off.
    QTest::mouseClick(child<QCheckBox>(toggle, "switch"), Qt::LeftButton);
    QVERIFY(!child<QCheckBox>(toggle, "switch")->isChecked());
    QCOMPARE(toggle.errorText(), std::optional<QString>(QStringLiteral("The login item was switched off in Settings.")));

    // The user turns it back on; activation shows it at once.
    writeEntry(QStringLiteral("[Desktop Entry]\nExec=sh\n"));
    // Stands for the user coming back from the settings. The toggle reads the entry within this
    // call, so the checks below need no waiting.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    QVERIFY(child<QCheckBox>(toggle, "switch")->isChecked());
    QVERIFY(!child<QWidget>(toggle, "approvalHint")->isVisible());
}

// A path with markup in it is shown as written, in the heading and in a failure.
void LoginItemTest::panelShowsPathsAsWritten()
{
    // The second tag has no slash because a slash would split the name into two folders. The X
    // characters at the end are replaced to make the name unique.
    QTemporaryDir config(QDir::tempPath() + QStringLiteral("/cfg-<b>bold<b>-XXXXXX"));
    QVERIFY(config.isValid());
    // Replaces the folder chosen by init() for this test; the next init() sets the variable again.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    LoginItemPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *entryPath = child<QLabel>(panel, "entryPath");
    QVERIFY(entryPath->text().contains(QStringLiteral("<b>bold<b>")));
    // text() returns the string as it was set, even if the label would render it as markup. The
    // accessible name is checked too, since it shows what the label passes on to the user.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(entryPath);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), entryPath->text());

    QFile blocker(config.filePath(QStringLiteral("autostart")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTest::mouseClick(child<QPushButton>(panel, "registerButton"), Qt::LeftButton);
    QVERIFY(panel.lastError());
    QLabel *error = nullptr;
    for (QLabel *label : child<QWidget>(panel, "lastError")->findChildren<QLabel *>()) {
        if (label->text() == *panel.lastError())
            error = label;
    }
    // Guards the query below, which needs the label that was found.
    QVERIFY(error);
    QCOMPARE(QAccessible::queryAccessibleInterface(error)->text(QAccessible::Name), *panel.lastError());
    // The panel, a window of its own, grows for the failure line: no wrapped line is squeezed.
    for (const char *name : {"explanation", "lastError"}) {
        QWidget *row = child<QWidget>(panel, name);
        // Growing takes a pass or more through the event loop, so the check is repeated until the
        // row is at least as high as its text needs at the present width. The row's name is
        // printed on failure.
        QTRY_VERIFY2(row->height() >= row->heightForWidth(row->width()), name);
    }
}

// Written out instead of using QTEST_MAIN, which would create the application object first and
// leave no room for the bus ahead of it.
int main(int argc, char **argv)
{
    // Before the application object: the platform may reach for the session bus at start.
    UiKitTest::PrivateSessionBus bus;
    // The bus is the first local, so it is destroyed last, after the test object and the
    // application that may still use it.
    privateBus = &bus;
    QApplication app(argc, argv);
    LoginItemTest test;
    // Records the folder of this source file for Qt Test, which uses it to look up test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_uikit_loginitem.moc"
