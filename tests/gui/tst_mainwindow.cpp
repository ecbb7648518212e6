// The window as the program loads it: what start-up publishes, navigation,
// the devices screen's forms, message boxes, toasts, and closing the window.
#include "ScreenTest.h"

#include "core/DataFolder.h"
#include "core/DeviceKey.h"
#include "ui/DevicesModel.h"
#include "ui/GlobalModel.h"
#include "ui/MessageBoxContext.h"
#include "ui/ServerModel.h"
#include "ui/ToastContext.h"

#include <QQmlComponent>
#include <QSignalSpy>

using namespace screentest;

// One window is built in initTestCase and shared by every case, so each case first navigates to
// the page it needs rather than relying on where an earlier case left the window. Any warning
// gathered through takeWarnings fails the case during which it appeared.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs initTestCase once before the first case, cleanup after every case and
    // cleanupTestCase once at the end. The rows from each _data slot are fed to the case slot of
    // the same name.
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void publishesObjectsAndConstants();
    void declaresTypes_data();
    void declaresTypes();
    void missingMainScreenEndsWithMinusOne();

    void navigation_data();
    void navigation();
    void modelNavigates();
    void missingPageKeepsTheCurrentOne();

    void tileAddress_data();
    void tileAddress();
    void connectFormRules_data();
    void connectFormRules();
    void formKeys();
    void busyMaskSwallowsInput();
    void settingsFormSavesTrimmed();

    void messageBox_data();
    void messageBox();
    void messageBoxButtons();
    void keyboardReachesNavigation();

    void toastTimings_data();
    void toastTimings();
    void toastIgnoresSecondWhileShowing();

    void dragMovesAndResizes_data();
    void dragMovesAndResizes();
    void doubleClickOnHeaderMaximizes();
    void closeWaitsForPage();

private:
    // The model is asked to change page, then the wait lasts until an item named expectedRoot
    // exists, so callers can reach that page's items straight away without waiting again.
    void navTo(const QString &page, const QString &expectedRoot)
    {
        GlobalModel::instance()->navTo(page);
        QTRY_VERIFY(m_screen->item(expectedRoot));
    }
    // Reads navUtil.currentPage through the engine and returns its objectName, not its file name
    // ("Devices.qml" gives "devices"). A missing page yields an empty string, so comparisons fail
    // instead of dereferencing null.
    QString pageName() const
    {
        QObject *page = m_screen->eval("navUtil.currentPage").value<QObject *>();
        return page ? page->objectName() : QString();
    }

    // Held by pointer so that cleanupTestCase can destroy the window and engine before its last
    // warning check.
    std::unique_ptr<Screen> m_screen;
    // Holds the QML file written by closeWaitsForPage; the directory lives as long as the test
    // object.
    QTemporaryDir m_dir;
};

void TestMainWindow::initTestCase()
{
    // Order matters: the window must exist and be exposed before input events can reach it. Only
    // after the home page is current and the server session is serving does the first case start.
    m_screen = std::make_unique<Screen>();
    QVERIFY(m_screen->window);
    QVERIFY(QTest::qWaitForWindowExposed(m_screen->window));
    QTRY_COMPARE(pageName(), QString("home"));
    QTRY_VERIFY(ServerModel::instance()->session()->isServing());
}

void TestMainWindow::cleanup()
{
    // A failed case leaves no form open for the next one.
    DevicesModel::instance()->setConnectPresent(false);
    // Cleared along with the connect form, because a case that fails midway would otherwise leave
    // the settings form open over the next case's page.
    DevicesModel::instance()->setServerSettingPresent(false);
    // Warnings raised during the case fail it even when all its checks passed, and they are
    // printed as the failure message.
    const QStringList warnings = takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestMainWindow::cleanupTestCase()
{
    // The window goes first, so that warnings emitted while the screens are torn down are caught
    // by the check below.
    m_screen.reset();
    const QStringList warnings = takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

// Each global object must be non-null and must be exactly the object published under its
// context-property name.
void TestMainWindow::publishesObjectsAndConstants()
{
    const struct {
        const char *name;
        QObject *object;
    } objects[] = {
        {"engine", m_screen->engine.get()},      {"msgboxctx", MessageBoxContext::instance()},
        {"toastctx", ToastContext::instance()},  {"server", ServerModel::instance()},
        {"global", GlobalModel::instance()},     {"taskmgr", TaskMgrModel::instance()},
        {"devicemgr", DevicesModel::instance()}, {"inputcb", InputCallbackModel::instance()},
    };
    // A null entry fails at QVERIFY before the context lookup, which tells a missing singleton
    // apart from a wrong registration.
    for (const auto &o : objects) {
        QVERIFY(o.object);
        QCOMPARE(m_screen->engine->rootContext()->contextProperty(o.name).value<QObject *>(), o.object);
    }
    // Numbers stay numbers and texts texts once they reach the screens.
    QCOMPARE(m_screen->eval("typeof PROD_VERID + ':' + PROD_VERID").toString(), QString("number:1"));
    // The typeof prefix shows that the version text stays a string with its dots, while PROD_VERID
    // above is a number.
    QCOMPARE(m_screen->eval("typeof PROD_VER + ':' + PROD_VER").toString(), QString("string:3.1.1"));
    QCOMPARE(
        m_screen->eval("[PROD_NAME, PROD_UID, TEXTCOLOR_MAIN, TEXTCOLOR_MAIN2, FONTFAMILY_MAIN, MAIN_COLOR].join()")
            .toString(),
        QString("Tovantic Lanferry,tovantic_lanferry_win,black,#333333,Arial,#02BAFF"));
    // The map writes each value as its JavaScript type followed by the value, so "number20" checks
    // both that the size is numeric and that it is 20.
    QCOMPARE(m_screen
                 ->eval("[FONTSIZE_TITLE1, FONTSIZE_TITLE, FONTSIZE_DEF, FONTSIZE_SUB, FONTSIZE_SUB2, "
                        "FONTSIZE_SUB3].map(v => typeof v + v).join()")
                 .toString(),
             QString("number20,number17,number14,number13,number11,number9"));
    // The window as the screens lay it out.
    QCOMPARE(m_screen->window->size(), QSize(1024, 768));
    // The minimum height is 118 below the default 768, the room the bottom-right drag case relies
    // on. The minimum width equals the default width, so the window cannot get narrower.
    QCOMPARE(m_screen->window->minimumSize(), QSize(1024, 650));
    QVERIFY(m_screen->window->flags() & Qt::FramelessWindowHint);
    // The left bar and header sizes are checked as real numbers because QQuickItem geometry is
    // qreal.
    QCOMPARE(m_screen->item("mainLeft")->width(), 200.0);
    QCOMPARE(m_screen->item("mainHeader")->height(), 30.0);
}

void TestMainWindow::declaresTypes_data()
{
    // One row per QML type, with the type name doubling as the row tag.
    QTest::addColumn<QString>("type");
    for (const char *type :
         {"MessageBoxContext", "ToastContext", "LanferryUdpServerModel", "DevicesModel", "GlobalModel", "TaskMgrModel",
          "InputCallbackModel", "MyTreeItemModel", "ShareFormModel", "DeviceModel"})
        QTest::newRow(type) << QString(type);
}

void TestMainWindow::declaresTypes()
{
    QFETCH(QString, type);
    // The probe imports a module named after the type at version 1.0 and refers to the type inside
    // it. Only compilation is checked through isReady; no object is created, so the type is never
    // instantiated.
    QQmlComponent component(m_screen->engine.get());
    component.setData(
        QStringLiteral("import QtQml 2.15\nimport %1 1.0 as T\nQtObject { property var t: T.%1 }").arg(type).toUtf8(),
        QUrl("qrc:/probe.qml"));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
}

void TestMainWindow::missingMainScreenEndsWithMinusOne()
{
    // A separate engine keeps the failed load away from the shared window.
    QQmlApplicationEngine other;
    DesktopApp::load(other, QUrl("qrc:/qml/no-such-screen.qml"));
    QVERIFY(other.rootObjects().isEmpty());
    // The case expects the failed load to end the running event loop with -1. If nothing ends it,
    // the 10-second timer ends it with 1 and the comparison fails instead of hanging.
    QEventLoop loop;
    QTimer::singleShot(10000, &loop, [&loop] { loop.exit(1); });
    QCOMPARE(loop.exec(), -1);
    const QStringList warnings = takeWarnings();
    // The warning must name the missing file, not just report that something failed to load.
    QVERIFY2(warnings.join('\n').contains("no-such-screen.qml"), qPrintable(warnings.join('\n')));
}

void TestMainWindow::navigation_data()
{
    // Each row lists item names to press in order and the page expected at the end. Later names
    // may only exist once earlier presses have opened them, as with the header menu's entries.
    QTest::addColumn<QStringList>("presses");
    QTest::addColumn<QString>("page");
    QTest::newRow("left bar to devices") << QStringList{"mainLeft.devices"} << "devices";
    QTest::newRow("left bar back home") << QStringList{"mainLeft.devices", "mainLeft.home"} << "home";
    QTest::newRow("home tile") << QStringList{"mainLeft.home", "home.tile.devices"} << "devices";
    QTest::newRow("header menu") << QStringList{"mainLeft.home", "mainHeader.menu", "mainHeader.menu.devices"}
                                 << "devices";
}

void TestMainWindow::navigation()
{
    QFETCH(QStringList, presses);
    QFETCH(QString, page);
    // Every row starts from home, so the page an earlier row left behind does not matter.
    navTo("home.qml", "home");
    for (const QString &name : presses) {
        QQuickItem *item = nullptr;
        // The wait is needed because an item such as "mainHeader.menu.devices" appears only after
        // the previous press.
        QTRY_VERIFY((item = m_screen->item(name)));
        click(item);
    }
    QTRY_COMPARE(pageName(), page);
    // Exactly the page's button is highlighted.
    for (const char *key : {"home", "devices", "share", "tasks"}) {
        QQuickItem *button = m_screen->item(QString("mainLeft.") + key);
        QVERIFY(button);
        QCOMPARE(button->property("isCurrent").toBool(), page == key);
    }
}

void TestMainWindow::modelNavigates()
{
    navTo("home.qml", "home");
    // The two-argument overload is given an empty second argument. The check below proves that the
    // left bar follows navigation started by the model, not only by clicks.
    GlobalModel::instance()->navTo("Devices.qml", {});
    QTRY_COMPARE(pageName(), QString("devices"));
    QCOMPARE(m_screen->item("mainLeft.devices")->property("isCurrent").toBool(), true);
}

void TestMainWindow::tileAddress_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("label");
    QTest::newRow("default port") << 20168 << "10.0.0.7";
    QTest::newRow("other port") << 20169 << "10.0.0.7:20169";
}

void TestMainWindow::tileAddress()
{
    QFETCH(int, port);
    QFETCH(QString, label);
    navTo("Devices.qml", "devices");
    // The port is spliced into the JavaScript call as a number, so addressOf receives an int, not
    // a string.
    QCOMPARE(m_screen->eval(QString("navUtil.currentPage.addressOf('10.0.0.7', %1)").arg(port)).toString(), label);
}

void TestMainWindow::missingPageKeepsTheCurrentOne()
{
    navTo("Devices.qml", "devices");
    GlobalModel::instance()->navTo("NoSuchPage.qml");
    const QStringList warnings = takeWarnings();
    // A warning naming the missing file is required, so the failure is reported and not silently
    // ignored.
    QVERIFY2(!warnings.filter("NoSuchPage.qml").isEmpty(), qPrintable(warnings.join('\n')));
    QCOMPARE(pageName(), QString("devices"));
    // The devices page's own tile still exists, so the failed navigation did not tear down the
    // current page.
    QVERIFY(m_screen->item("devices.tile.add"));
}

void TestMainWindow::connectFormRules_data()
{
    // The rows bound the port to 1..65535 (0 and 70000 are refused, 65535 is accepted, an empty
    // port is refused). The address needs four dotted groups of digits, and blanks around it are
    // accepted.
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("okEnabled");
    QTest::newRow("address on the default port") << "10.0.0.7"
                                                 << "20168" << true;
    QTest::newRow("highest port") << "10.0.0.7"
                                  << "65535" << true;
    QTest::newRow("port 0") << "10.0.0.7"
                            << "0" << false;
    QTest::newRow("port 70000") << "10.0.0.7"
                                << "70000" << false;
    QTest::newRow("no port") << "10.0.0.7"
                             << "" << false;
    QTest::newRow("three groups") << "10.0.0"
                                  << "20168" << false;
    QTest::newRow("a letter is refused") << "10.0.0.x"
                                         << "20168" << false;
    QTest::newRow("surrounding blanks") << " 10.0.0.7 "
                                        << "20168" << true;
}

void TestMainWindow::connectFormRules()
{
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(bool, okEnabled);
    navTo("Devices.qml", "devices");
    QQuickItem *add = nullptr;
    // The add tile is waited for because navTo only guarantees the page root, not its children.
    QTRY_VERIFY((add = m_screen->item("devices.tile.add")));
    click(add);
    QTRY_VERIFY(m_screen->item("connectForm.ip"));
    QVERIFY(DevicesModel::instance()->connectPresent());
    // The form opens with 20168 already filled in, before any typing.
    QCOMPARE(m_screen->item("connectForm.port")->property("text").toString(), QString("20168"));
    typeInto(m_screen->item("connectForm.ip"), ip);
    typeInto(m_screen->item("connectForm.port"), port);
    // The OK button's enabled state depends on both fields together, so each row changes only one
    // of them from a valid pair.
    QCOMPARE(m_screen->item("connectForm.ok")->isEnabled(), okEnabled);
    // Each case closes through Cancel and checks that the model flag follows. Cleanup resets the
    // flag as well, in case this line is never reached.
    click(m_screen->item("connectForm.cancel"));
    QTRY_VERIFY(!m_screen->item("connectForm"));
    QVERIFY(!DevicesModel::instance()->connectPresent());
}

void TestMainWindow::formKeys()
{
    // Tab reaches the next field, Escape works as Cancel, and the first field
    // has the focus when a form opens.
    navTo("Devices.qml", "devices");
    // Clicking the "appears as" area opens the server settings form. serverSettingPresent tracks
    // that form just as connectPresent tracks the connect form.
    click(m_screen->item("devices.appearAs"));
    QQuickItem *name = nullptr;
    QTRY_VERIFY((name = m_screen->item("serverSettingForm.name")));
    QTRY_VERIFY(name->hasActiveFocus());
    QTest::keyClick(m_screen->window, Qt::Key_Tab);
    QTRY_VERIFY(m_screen->item("serverSettingForm.port")->hasActiveFocus());
    QTest::keyClick(m_screen->window, Qt::Key_Escape);
    QTRY_VERIFY(!m_screen->item("serverSettingForm"));
    // Escape must also clear the model flag, not only hide the form.
    QVERIFY(!DevicesModel::instance()->serverSettingPresent());
}

void TestMainWindow::busyMaskSwallowsInput()
{
    navTo("Devices.qml", "devices");
    // The mask is created only while loading, so it is absent at first.
    QVERIFY(!m_screen->item("busyMask"));
    DevicesModel::instance()->setIsLoading(true);
    QTRY_VERIFY(m_screen->item("busyMask"));
    // The click lands where the add tile is, but the mask above it must take it, so the connect
    // form stays closed.
    click(m_screen->item("devices.tile.add"));
    QVERIFY(!DevicesModel::instance()->connectPresent());
    DevicesModel::instance()->setIsLoading(false);
    QTRY_VERIFY(!m_screen->item("busyMask"));
    // The same click after the mask is gone opens the form. This proves the first click was
    // blocked by the mask and not lost by aiming at the wrong spot.
    click(m_screen->item("devices.tile.add"));
    QVERIFY(DevicesModel::instance()->connectPresent());
}

void TestMainWindow::settingsFormSavesTrimmed()
{
    ServerModel *server = ServerModel::instance();
    // The current port is kept so that saving can be shown to leave it unchanged, since this form
    // never edits it.
    const int port = server->port();
    navTo("Devices.qml", "devices");
    click(m_screen->item("devices.appearAs"));
    QTRY_VERIFY(m_screen->item("serverSettingForm.name"));
    QCOMPARE(m_screen->item("serverSettingForm.port")->property("text").toString(), QString::number(port));
    // This device's key fingerprint, grouped for reading aloud.
    const QString fingerprint = QString::fromStdString(
        groupedFingerprint(loadDeviceKey(dataFolderPath(), server->uid().toStdString()).fingerprint));
    // A length of 79 is checked before comparing with the form, so an empty or ungrouped
    // fingerprint fails here with a clear message.
    QCOMPARE(fingerprint.size(), 64 + 15);
    QCOMPARE(m_screen->item("serverSettingForm.fingerprint")->property("text").toString(), fingerprint);
    // Padded values are typed so that saving can be shown to trim both the name and the password.
    typeInto(m_screen->item("serverSettingForm.name"), "  desk  ");
    typeInto(m_screen->item("serverSettingForm.password"), " pw ");
    // Blank names are refused here; the port is left to the model.
    typeInto(m_screen->item("serverSettingForm.name"), "   ");
    // A name that is only blanks disables OK; retyping the padded name below enables it again.
    QVERIFY(!m_screen->item("serverSettingForm.ok")->isEnabled());
    typeInto(m_screen->item("serverSettingForm.name"), "  desk  ");
    QVERIFY(m_screen->item("serverSettingForm.ok")->isEnabled());
    // Return submits the form as OK would. The form must then close and the model must receive
    // "desk" and "pw" without their blanks.
    QTest::keyClick(m_screen->window, Qt::Key_Return);
    QTRY_VERIFY(!m_screen->item("serverSettingForm"));
    QTRY_COMPARE(server->name(), QString("desk"));
    QCOMPARE(server->passcode(), QString("pw"));
    QCOMPARE(server->port(), port);
    // The devices page header shows the saved name, and the saved password after a "Password: "
    // prefix.
    QTRY_COMPARE(m_screen->item("devices.appearAs.name")->property("text").toString(), QString("desk"));
    QCOMPARE(m_screen->item("devices.appearAs.password")->property("text").toString(), QString("Password: pw"));

    // The About box shows the same fingerprint.
    click(m_screen->item("mainHeader.menu"));
    QTRY_VERIFY(m_screen->item("mainHeader.menu.about"));
    click(m_screen->item("mainHeader.menu.about"));
    QTRY_VERIFY(m_screen->item("aboutBox.fingerprint"));
    // The About text may carry a prefix before the fingerprint, so only its ending is compared.
    QVERIFY(m_screen->item("aboutBox.fingerprint")->property("text").toString().endsWith(fingerprint));
    click(m_screen->item("aboutBox.close"));
    QTRY_VERIFY(!m_screen->item("aboutBox"));
}

void TestMainWindow::messageBox_data()
{
    // The label joins title and message with "<br/>" only when both are set, and otherwise shows
    // whichever one is given. The icon value picks the image resource.
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("image");
    QTest::newRow("title and message") << "Title"
                                       << "Body" << int(MessageBoxContext::Warning) << "Title<br/>Body"
                                       << "qrc:/res/icon_warning.png";
    QTest::newRow("message only") << ""
                                  << "Body" << int(MessageBoxContext::Question) << "Body"
                                  << "qrc:/res/icon_question.png";
    QTest::newRow("title only") << "Title"
                                << "" << int(MessageBoxContext::Error) << "Title"
                                << "qrc:/res/icon_error.png";
    QTest::newRow("success") << ""
                             << "Done" << int(MessageBoxContext::Suc) << "Done"
                             << "qrc:/res/icon_suc.png";
    QTest::newRow("alert") << ""
                           << "Note" << int(MessageBoxContext::Alert) << "Note"
                           << "qrc:/res/icon_alert.png";
}

void TestMainWindow::messageBox()
{
    QFETCH(QString, title);
    QFETCH(QString, msg);
    QFETCH(int, icon);
    QFETCH(QString, text);
    QFETCH(QString, image);
    int pressed = 0;
    // The callback counts its calls, so the final check proves the OK press ran it exactly once.
    showOkBox(MessageBoxContext::instance(), title, msg, MessageBoxContext::CallBack([&] { ++pressed; }),
              MessageBoxContext::Icon(icon));
    QQuickItem *label = nullptr;
    QTRY_VERIFY((label = m_screen->item("messageBox.text")));
    QCOMPARE(label->property("text").toString(), text);
    // The source is checked first, and the wait below then proves the image actually loaded from
    // the resources.
    QCOMPARE(m_screen->item("messageBox.icon")->property("source").toUrl(), QUrl(image));
    QTRY_COMPARE(m_screen->item("messageBox.icon")->property("status").toInt(), 1 /* Image.Ready */);
    click(m_screen->item("messageBox.button.0"));
    QTRY_VERIFY(!m_screen->item("messageBox"));
    QCOMPARE(pressed, 1);
}

void TestMainWindow::messageBoxButtons()
{
    QStringList pressed;
    // Each callback copies its label and appends it to the shared list, so the list records which
    // buttons ran and in what order.
    const auto note = [&pressed](const QString &what) {
        return MessageBoxContext::CallBack([&pressed, what] { pressed << what; });
    };
    // Buttons appear in the order given, as button.0 to button.2. Only the first is primary; the
    // others have secondary set.
    showMessageBox(MessageBoxContext::instance(), "Keep?", "", MessageBoxContext::Question,
                   {{MessageBoxContext::Yes, "Keep", note("yes")},
                    {MessageBoxContext::No, "Drop", note("no")},
                    {MessageBoxContext::Cancel, "Later", note("cancel")}});
    QQuickItem *yes = nullptr;
    QTRY_VERIFY((yes = m_screen->item("messageBox.button.0")));
    QQuickItem *no = m_screen->item("messageBox.button.1");
    QQuickItem *cancel = m_screen->item("messageBox.button.2");
    QCOMPARE(yes->property("text").toString(), QString("Keep"));
    QCOMPARE(no->property("text").toString(), QString("Drop"));
    QCOMPARE(yes->property("secondary").toBool(), false);
    QCOMPARE(no->property("secondary").toBool(), true);
    QCOMPARE(cancel->property("secondary").toBool(), true);
    QCOMPARE(yes->width(), 80.0);
    click(no);
    QTRY_VERIFY(!m_screen->item("messageBox"));
    // Only the pressed button's callback ran; Yes and Cancel added nothing.
    QCOMPARE(pressed, QStringList{"no"});

    // Enter presses the first button, which has the focus.
    showYesNoBox(MessageBoxContext::instance(), "", "Again?", note("yes"), note("no"));
    QTRY_VERIFY(m_screen->item("messageBox.button.0"));
    QTRY_VERIFY(m_screen->item("messageBox.button.0")->hasActiveFocus());
    QTest::keyClick(m_screen->window, Qt::Key_Return);
    QTRY_VERIFY(!m_screen->item("messageBox"));
    // The list keeps its earlier entry, so "yes" is appended after "no".
    QCOMPARE(pressed, (QStringList{"no", "yes"}));
}

void TestMainWindow::keyboardReachesNavigation()
{
    navTo("home.qml", "home");
    QQuickItem *devices = m_screen->item("mainLeft.devices");
    // At most 20 Tab presses, stopping as soon as the button has focus, so a focus chain that
    // never reaches it fails instead of looping forever.
    for (int i = 0; i < 20 && !devices->hasActiveFocus(); ++i)
        QTest::keyClick(m_screen->window, Qt::Key_Tab);
    QVERIFY(devices->hasActiveFocus());
    QVERIFY(devices->property("visualFocus").toBool()); // the ring shows
    // Return activates the focused left-bar button, as a click would.
    QTest::keyClick(m_screen->window, Qt::Key_Return);
    QTRY_COMPARE(pageName(), QString("devices"));

    // Escape answers a box with its last button.
    QStringList pressed;
    showYesNoBox(MessageBoxContext::instance(), "", "Sure?",
                 MessageBoxContext::CallBack([&pressed] { pressed << "yes"; }),
                 MessageBoxContext::CallBack([&pressed] { pressed << "no"; }));
    QTRY_VERIFY(m_screen->item("messageBox.button.0"));
    QTRY_VERIFY(m_screen->item("messageBox.button.0")->hasActiveFocus());
    QTest::keyClick(m_screen->window, Qt::Key_Escape);
    QTRY_VERIFY(!m_screen->item("messageBox"));
    // Escape ran only the No callback, the last of the two buttons.
    QCOMPARE(pressed, QStringList{"no"});
}

void TestMainWindow::toastTimings_data()
{
    // The three phases of each row add up to the time asked for: 500 + 700 + 300 = 1500 and 1 + 2
    // + 1 = 4. A time of 0 takes 320 + 480 + 200 = 1000.
    QTest::addColumn<int>("msl");
    QTest::addColumn<int>("fadeIn");
    QTest::addColumn<int>("wait");
    QTest::addColumn<int>("fadeOut");
    QTest::newRow("default") << 0 << 320 << 480 << 200;
    QTest::newRow("given time") << 1500 << 500 << 700 << 300;
    QTest::newRow("too short to wait") << 4 << 1 << 2 << 1;
}

void TestMainWindow::toastTimings()
{
    QFETCH(int, msl);
    QFETCH(int, fadeIn);
    QFETCH(int, wait);
    QFETCH(int, fadeOut);
    // The signal is emitted directly, the way the rest of the program reaches the screen.
    emit ToastContext::instance()->toast(QStringLiteral("Saved"), msl);
    QQuickItem *toast = nullptr;
    QTRY_VERIFY((toast = m_screen->item("myToast")));
    QCOMPARE(m_screen->item("myToast.text")->property("text").toString(), QString("Saved"));
    QCOMPARE(toast->property("fadeInMs").toInt(), fadeIn);
    QCOMPARE(toast->property("waitMs").toInt(), wait);
    QCOMPARE(toast->property("fadeOutMs").toInt(), fadeOut);
    // The toast is the text's implicit width plus 50.
    QCOMPARE(toast->width(), m_screen->item("myToast.text")->implicitWidth() + 50);
    // Waiting until the toast is gone keeps it from carrying into the next row or case.
    QTRY_VERIFY(!m_screen->item("myToast"));
}

void TestMainWindow::toastIgnoresSecondWhileShowing()
{
    emit ToastContext::instance()->toast(QStringLiteral("first"), 600);
    QTRY_VERIFY(m_screen->item("myToast"));
    // The second toast arrives while the first is showing, and the text must stay "first".
    emit ToastContext::instance()->toast(QStringLiteral("second"), 600);
    QCOMPARE(m_screen->item("myToast.text")->property("text").toString(), QString("first"));
    // The first toast must still go away on its own timing.
    QTRY_VERIFY(!m_screen->item("myToast"));
}

void TestMainWindow::dragMovesAndResizes_data()
{
    // Offscreen, the window system refuses to move or resize: the window
    // falls back to its geometry.
    QTest::addColumn<QString>("handle");
    QTest::addColumn<QPoint>("drag");
    QTest::addColumn<QRect>("change"); // of x, y, width, height
    // The "not below the minimum" row drags the bottom-right corner by (-200, -200). The width
    // stays at 1024, already the minimum, and the height stops at 650 instead of 568, a change of
    // -118. A left-edge drag of -30 moves x by -30 and widens by 30, so the right edge stays put.
    QTest::newRow("header moves") << "mainHeader" << QPoint(40, 30) << QRect(40, 30, 0, 0);
    QTest::newRow("right edge") << "customWin.resize.right" << QPoint(60, 5) << QRect(0, 0, 60, 0);
    QTest::newRow("bottom edge") << "customWin.resize.bottom" << QPoint(5, 50) << QRect(0, 0, 0, 50);
    QTest::newRow("left edge") << "customWin.resize.left" << QPoint(-30, 5) << QRect(-30, 0, 30, 0);
    QTest::newRow("top-left corner") << "customWin.resize.topLeft" << QPoint(-20, -10) << QRect(-20, -10, 20, 10);
    QTest::newRow("not below the minimum")
        << "customWin.resize.bottomRight" << QPoint(-200, -200) << QRect(0, 0, 0, -118);
}

void TestMainWindow::dragMovesAndResizes()
{
    QFETCH(QString, handle);
    QFETCH(QPoint, drag);
    QFETCH(QRect, change);
    QQuickWindow *window = m_screen->window;
    // Every row starts from the same geometry, so rows do not depend on each other.
    const QRect before(100, 100, 1024, 768);
    window->setGeometry(before);
    QTRY_COMPARE(window->geometry(), before);
    QQuickItem *item = m_screen->item(handle);
    // Waiting for polish lets the handle's size settle before its center is mapped.
    QVERIFY(item && QQuickTest::qWaitForItemPolished(item));
    const QPoint from = item->mapToScene({item->width() / 2, item->height() / 2}).toPoint();
    // The pointer moves on the screen; the window under it may move too.
    const QPoint fromOnScreen = window->mapToGlobal(from);
    // The window's position is read at each call, so when a header drag moves the window, later
    // points are still converted against where it is now.
    const auto local = [window](const QPoint &onScreen) { return onScreen - window->position(); };
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
    // In steps, as a hand moves: the first ones only pass the drag threshold.
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(window, local(fromOnScreen + drag * step / 4));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, local(fromOnScreen + drag));
    // Each field of change is added to the matching field of before.
    const QRect expected(before.x() + change.x(), before.y() + change.y(), before.width() + change.width(),
                         before.height() + change.height());
    QTRY_COMPARE(window->geometry(), expected);
}

void TestMainWindow::doubleClickOnHeaderMaximizes()
{
    QQuickItem *header = m_screen->item("mainHeader");
    const QPoint at = header->mapToScene({header->width() / 2, header->height() / 2}).toPoint();
    QTest::mouseDClick(m_screen->window, Qt::LeftButton, Qt::NoModifier, at);
    QTRY_COMPARE(m_screen->window->visibility(), QWindow::Maximized);
    // The resize handles are removed while maximized, so the items are looked up until they are
    // gone.
    QTRY_COMPARE(m_screen->item("customWin.resize.right"), nullptr); // no resizing while maximised
    QTest::mouseDClick(m_screen->window, Qt::LeftButton, Qt::NoModifier, at);
    // A second double click on the same spot restores the normal window.
    QTRY_COMPARE(m_screen->window->visibility(), QWindow::Windowed);
}

void TestMainWindow::closeWaitsForPage()
{
    // A page that finishes its own work first: it keeps the continuation.
    QFile page(m_dir.path() + "/WaitingPage.qml");
    QVERIFY(page.open(QIODevice::WriteOnly));
    // The page's nav stores the function it is given instead of calling it, so whatever the window
    // hands over waits until the case calls it.
    page.write("import QtQuick 2.15\n"
               "Item { objectName: \"waitingPage\"; property var pending: null\n"
               "       function nav(f) { pending = f } }\n");
    page.close();
    // The page is reached through a local file URL, since it is not among the built-in pages.
    GlobalModel::instance()->navTo(QUrl::fromLocalFile(page.fileName()).toString());
    QTRY_COMPARE(pageName(), QString("waitingPage"));
    // The spy counts quit requests, which only the pending continuation may trigger.
    QSignalSpy quit(m_screen->engine.get(), &QQmlEngine::quit);

    click(m_screen->item("winControlBar.close"));
    QObject *waiting = m_screen->eval("navUtil.currentPage").value<QObject *>();
    // The close button handed its continuation to the page, and the window stays visible with no
    // quit until it runs.
    QTRY_VERIFY(waiting->property("pending").value<QJSValue>().isCallable());
    QVERIFY(m_screen->window->isVisible());
    QCOMPARE(quit.count(), 0);
    // Calling the stored function completes the close, and quit fires exactly once.
    m_screen->eval("navUtil.currentPage.pending()");
    QCOMPARE(quit.count(), 1);

    // Leaving the page waits the same way.
    GlobalModel::instance()->navTo("home.qml");
    // The stored function is replaced by the one from this navigation, and the page stays current
    // until it is called.
    QTRY_VERIFY(waiting->property("pending").value<QJSValue>().isCallable());
    QCOMPARE(pageName(), QString("waitingPage"));
    m_screen->eval("navUtil.currentPage.pending()");
    QTRY_COMPARE(pageName(), QString("home"));
}

SCREEN_TEST_MAIN(TestMainWindow, "me")
#include "tst_mainwindow.moc"
