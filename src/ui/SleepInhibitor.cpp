/*
 * Turns a busy flag into a held sleep inhibitor over D-Bus. setBusy starts an asynchronous Inhibit
 * call to the login manager, and falls back to the desktop portal when the system bus is not
 * connected or the call fails. The answer goes to held(), which records who holds the inhibitor
 * and releases it at once if the flag went idle meanwhile. While an answer is pending, m_asking
 * stops further calls, and the reply handler acts on the latest m_busy instead. release() ends
 * whichever inhibitor is held and returns to Via::None.
 */
#include "SleepInhibitor.h"

#include "session/TransferSession.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <cstdio>

namespace {

const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInterface = QStringLiteral("org.freedesktop.portal.Inhibit");
// The portal's flag for "suspending the session".
constexpr uint kPortalSuspend = 4;
const QString kWho = QStringLiteral("Lanferry");
const QString kWhy = QStringLiteral("Files are being transferred");

// Failure messages go to stderr only when this environment variable is set.
bool traced()
{
    return qEnvironmentVariableIsSet("LANFERRY_TRACE");
}

} // namespace

SleepInhibitor::Services SleepInhibitor::desktopServices()
{
    return {QDBusConnection::systemBus(), QStringLiteral("org.freedesktop.login1"), QDBusConnection::sessionBus(),
            QStringLiteral("org.freedesktop.portal.Desktop")};
}

SleepInhibitor::SleepInhibitor(Services services, QObject *parent) : QObject(parent), m_services(std::move(services))
{
}

SleepInhibitor *SleepInhibitor::whileBusy(TransferSession &session, QObject *owner)
{
    auto *inhibitor = new SleepInhibitor(desktopServices(), owner);
    inhibitor->setBusy(session.engine().busy());
    // Starts from the engine's current state, then follows each busyChanged.
    QObject::connect(&session, &TransferSession::busyChanged, inhibitor, &SleepInhibitor::setBusy);
    return inhibitor;
}

SleepInhibitor::~SleepInhibitor()
{
    m_busy = false;
    release();
}

void SleepInhibitor::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    // Only the flag is recorded here; the pending reply handler reads m_busy. Busy, idle, then
    // busy again while asking ends with the inhibitor held.
    if (m_asking)
        return; // settled by the answer
    if (busy)
        takeFromLoginManager();
    else
        release();
}

void SleepInhibitor::takeFromLoginManager()
{
    // Without a system bus, the portal is tried directly.
    if (!m_services.loginBus.isConnected()) {
        takeFromPortal();
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(m_services.loginService, kLoginPath, kLoginInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << kWho << kWhy << QStringLiteral("block");
    m_asking = true;
    auto *watcher = new QDBusPendingCallWatcher(m_services.loginBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // The inhibitor lasts as long as the returned descriptor stays open. An error or an
        // invalid descriptor means none was granted, and the portal is tried only if the flag is
        // still busy.
        if (reply.isError() || !reply.value().isValid()) {
            m_asking = false;
            if (m_busy)
                takeFromPortal();
            return;
        }
        m_asking = false;
        m_fd = reply.value();
        held(Via::LoginManager);
    });
}

void SleepInhibitor::takeFromPortal()
{
    // With no session bus either, work goes on with no inhibitor and via() stays None.
    if (!m_services.portalBus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(m_services.portalService, kPortalPath, kPortalInterface,
                                                       QStringLiteral("Inhibit"));
    // Passes an empty parent window identifier, the suspend flag, and the reason as an option.
    call << QString() << kPortalSuspend << QVariantMap{{QStringLiteral("reason"), kWhy}};
    m_asking = true;
    auto *watcher = new QDBusPendingCallWatcher(m_services.portalBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        // Cleared before the error check, so a later setBusy(true) can ask again after a failure.
        m_asking = false;
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            // Going on without one: a transfer matters more than the nap.
            if (traced())
                std::fprintf(stderr, "lanferry: no sleep inhibitor: %s\n", qUtf8Printable(reply.error().message()));
            return;
        }
        // The request object path is kept, since closing it is what ends this inhibition.
        m_portalRequest = reply.value().path();
        held(Via::Portal);
    });
}

void SleepInhibitor::held(Via via)
{
    m_via = via;
    emit viaChanged();
    // Idle again while asking: the inhibitor goes at once.
    if (!m_busy)
        release();
}

void SleepInhibitor::release()
{
    // When nothing is held, nothing is sent or emitted.
    if (m_via == Via::None)
        return;
    if (m_via == Via::Portal && m_services.portalBus.isConnected()) {
        // The portal keeps the inhibition until its request object is closed.
        m_services.portalBus.asyncCall(QDBusMessage::createMethodCall(m_services.portalService, m_portalRequest,
                                                                      QStringLiteral("org.freedesktop.portal.Request"),
                                                                      QStringLiteral("Close")));
    }
    // Closing the descriptor ends the login manager's inhibitor.
    m_fd = QDBusUnixFileDescriptor();
    m_portalRequest.clear();
    m_via = Via::None;
    emit viaChanged();
}
