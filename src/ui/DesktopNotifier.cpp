/*
 * Shows notifications through the desktop notification service over D-Bus and sends the server's
 * action signals back to stored callbacks. offer() and taskEnded() build the text and a Shown
 * record. notify() asks GetCapabilities, then Notify, and once the server answers with an id it
 * files the record in m_shown under that id. onActionInvoked() finds the id, removes it and runs
 * the matching callback; onClosed() only forgets it. An offer carries a nonzero token for
 * closeOffer(). A close made before the id is known waits in m_closedEarly, and whichever of the
 * two replies sees it first consumes it.
 */
#include "DesktopNotifier.h"

#include "TaskMgrModel.h"

#include "core/PeerText.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAppId = QStringLiteral("com.tovantic.Lanferry");
// At most this many notifications are tracked; older ones lose their actions.
constexpr size_t kMaxShown = 64;

// A text another device chose (its name, its error answer): notification
// servers may read markup and links, so it goes as one short escaped line.
QString peerText(const QString &text, size_t maxBytes)
{
    // markupSafeLine gets the UTF-8 text and a byte cap; the callers below use 100 bytes for a
    // sender name and 300 for a detail or error line.
    return QString::fromStdString(markupSafeLine(text.toStdString(), maxBytes));
}

} // namespace

DesktopNotifier::DesktopNotifier(const QString &connectionName, QObject *parent)
    : QObject(parent), m_connectionName(connectionName)
{
    // With no bus connection no signals are hooked up; offer() and taskEnded() check the bus again
    // and then show nothing.
    QDBusConnection b = bus();
    if (!b.isConnected())
        return;
    // The match is by service, path and interface, not by notification, so the slots filter by
    // looking the id up in m_shown.
    b.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    b.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

DesktopNotifier::~DesktopNotifier()
{
    // Offers still shown can no longer be answered here.
    for (auto it = m_shown.begin(); it != m_shown.end(); ++it) {
        // Only offers (nonzero token) are closed; task-end notifications stay on screen after the
        // notifier goes.
        if (it->second.token)
            closeId(it->first);
    }
}

QDBusConnection DesktopNotifier::bus() const
{
    return m_connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(m_connectionName);
}

quint64 DesktopNotifier::offer(const QString &sender, int files, qint64 bytes, const QString &details,
                               std::function<void()> accept, std::function<void()> decline)
{
    // 0 tells the caller to use the window's own prompt; while m_windowActive is unset the check
    // is skipped and the offer is notified.
    if (!bus().isConnected() || (m_windowActive && m_windowActive()))
        return 0;
    Shown shown;
    // Tokens start at 1 and only grow, so 0 keeps meaning that no offer was shown.
    shown.token = m_nextToken++;
    // acceptChosen() is emitted before the caller's accept runs, so the window can come forward
    // first.
    shown.actions[QStringLiteral("accept")] = [this, accept] {
        emit acceptChosen();
        accept();
    };
    shown.actions[QStringLiteral("decline")] = std::move(decline);
    const QString size = TaskMgrModel::sizeText(bytes);
    // For files 3 this starts "3 files, " followed by sizeText(bytes). Each non-empty line of
    // details then follows on its own line, escaped and capped at 300 bytes.
    QString body = files == 1 ? tr("1 file, %1").arg(size) : tr("%1 files, %2").arg(files).arg(size);
    for (const QString &line : details.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        body += QLatin1Char('\n') + peerText(line, 300);
    // The token is read here because shown is moved into notify() below.
    const quint64 token = shown.token;
    notify(tr("%1 offers files").arg(peerText(sender, 100)), body,
           {QStringLiteral("accept"), tr("Accept"), QStringLiteral("decline"), tr("Decline")}, std::move(shown));
    return token;
}

void DesktopNotifier::closeOffer(quint64 token)
{
    // 0 is what offer() returns when nothing was shown, so there is nothing to close.
    if (!token)
        return;
    // A linear search, because m_shown is keyed by the server's id, not by token.
    for (auto it = m_shown.begin(); it != m_shown.end(); ++it) {
        if (it->second.token == token) {
            const uint id = it->first;
            m_shown.erase(it);
            closeId(id);
            return;
        }
    }
    // Not filed yet (a notify() reply may still be pending): the token is remembered so that reply
    // drops or closes the notification.
    m_closedEarly[token] = true;
}

void DesktopNotifier::taskEnded(const QString &peerSender, int done, int total, const QString &error,
                                std::function<void()> show)
{
    if (!bus().isConnected())
        return;
    const QString sender = peerText(peerSender, 100);
    QString summary;
    QString body;
    // Example: done 2 of total 5 gives "3 of 5 files from X failed" with the escaped error as the
    // body; done equal to total gives the arrived summary and an empty body.
    if (done == total) {
        summary = total == 1 ? tr("1 file from %1 arrived").arg(sender)
                             : tr("%1 files from %2 arrived").arg(total).arg(sender);
    } else {
        summary = tr("%1 of %2 files from %3 failed").arg(total - done).arg(total).arg(sender);
        body = peerText(error, 300);
    }
    Shown shown;
    QStringList actions;
    // Without show, the notification has no action, and with an empty actions map it is not filed
    // once shown.
    if (show) {
        shown.actions[QStringLiteral("show")] = std::move(show);
        actions = QStringList{QStringLiteral("show"), tr("Show in folder")};
    }
    notify(summary, body, actions, std::move(shown));
}

void DesktopNotifier::notify(const QString &summary, const QString &body, const QStringList &actions, Shown shown)
{
    const QDBusConnection b = bus();
    // The watcher is a child of this and the lambda uses this as its context, so the reply is not
    // handled once the notifier is gone.
    auto *caps = new QDBusPendingCallWatcher(
        b.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"))),
        this);
    connect(caps, &QDBusPendingCallWatcher::finished, this,
            [this, summary, body, actions, shown](QDBusPendingCallWatcher *w) {
                // deleteLater, because the watcher is still emitting finished() while this runs.
                w->deleteLater();
                QDBusPendingReply<QStringList> reply = *w;
                // An offer needs its buttons: a server without actions leaves it to the window.
                const bool canAct = !reply.isError() && reply.value().contains(QStringLiteral("actions"));
                // A failed capabilities call shows nothing. A task end on a server without actions
                // is still shown, only without buttons.
                if (reply.isError() || (shown.token && !canAct))
                    return;
                // First check: an offer closed while the capabilities were being fetched is never
                // sent.
                if (shown.token && m_closedEarly.erase(shown.token))
                    return;
                QDBusMessage call =
                    QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
                const QVariantMap hints{{QStringLiteral("desktop-entry"), kAppId},
                                        {QStringLiteral("urgency"), QVariant::fromValue(uchar(shown.token ? 2 : 1))}};
                // Arguments in the order Notify takes them: app name, replaces id 0 for a new
                // notification, icon, summary, body, actions, hints and timeout.
                call << QStringLiteral("Lanferry") << uint(0) << kAppId << summary << body
                     << (canAct ? actions : QStringList()) << hints << int(shown.token ? 0 : -1);
                auto *sent = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
                connect(sent, &QDBusPendingCallWatcher::finished, this, [this, shown](QDBusPendingCallWatcher *s) {
                    s->deleteLater();
                    QDBusPendingReply<uint> id = *s;
                    if (id.isError())
                        return;
                    // Answered elsewhere while the server was being asked.
                    if (shown.token && m_closedEarly.erase(shown.token)) {
                        closeId(id.value());
                        return;
                    }
                    if (shown.actions.empty())
                        return;
                    // At 64 entries the lowest server id is dropped; its buttons then do nothing
                    // here, because onActionInvoked() finds no entry for it.
                    if (m_shown.size() >= kMaxShown)
                        m_shown.erase(m_shown.begin());
                    m_shown[id.value()] = shown;
                });
            });
}

void DesktopNotifier::closeId(uint id)
{
    bus().asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"))
                    << id);
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action)
{
    // Ids not in m_shown (another program's, dropped, or already answered) are ignored.
    const auto it = m_shown.find(id);
    if (it == m_shown.end())
        return;
    const auto fn = it->second.actions.find(action);
    if (fn == it->second.actions.end())
        return; // "default" (a click on the body) and anything unknown: the window decides
    // The callback is copied and the entry erased before it runs, so each action runs at most once
    // and the callback may change m_shown.
    const std::function<void()> run = fn->second;
    const bool isOffer = it->second.token != 0;
    m_shown.erase(it);
    // Some servers keep a notification after an action; an answered offer must go.
    if (isOffer)
        closeId(id);
    if (run)
        run();
}

// The reason is not used: a dismissal, an expiry and a CloseNotification call all just drop the
// entry.
void DesktopNotifier::onClosed(uint id, uint)
{
    // Dismissed: an offer is still answered in the window.
    m_shown.erase(id);
}
