/*
 * Bridges a TransferSession to the screens. The constructor connects the session's signals to
 * handlers that raise message boxes and toasts or re-emit the model's own signals. Identity and
 * preference calls go to the session asynchronously and come back through callbacks, which update
 * the properties or show the failure. Each incoming offer becomes a folder prompt and, when a
 * notifier is set, a desktop notification; the two share one decision and one chosen folder.
 * m_notifications links offer ids to open notifications so that expiry and answers can close them.
 */
#include "ServerModel.h"

#include "AppSession.h"
#include "AppSingleton.h"
#include "DesktopNotifier.h"
#include "GlobalModel.h"
#include "MessageBoxContext.h"
#include "TaskMgrModel.h"
#include "ToastContext.h"
#include "UiMetaTypes.h"

#include "core/DataFolder.h"
#include "core/DeviceIdentity.h"
#include "core/DeviceKey.h"
#include "core/PeerText.h"
#include "discovery/DeviceDiscovery.h"
#include "session/TransferSession.h"

#include <QStringList>

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace

ServerModel::ServerModel(QObject *parent, TransferSession *session)
    : QObject(parent), m_session(session ? session : appSession())
{
    registerUiMetaTypes();
    if (m_session) {
        TransferSession *s = m_session;
        connect(s, &TransferSession::devicesChanged, this, &ServerModel::devicesChanged);
        connect(s, &TransferSession::offerArrived, this, &ServerModel::onOffer);
        connect(s, &TransferSession::preferencesChanged, this, &ServerModel::preferencesChanged);
        connect(s, &TransferSession::offerExpired, this, [this](const QString &id) {
            // When an offer expires with its notification still open, the notification is closed
            // and its entry dropped. An id with no entry is ignored.
            const auto it = m_notifications.find(id.toStdString());
            if (it == m_notifications.end())
                return;
            if (m_notifier)
                m_notifier->closeOffer(it->second);
            m_notifications.erase(it);
        });
        connect(s, &TransferSession::serviceFailed, this, [this](const SessionResult &why) {
            const QString text = fromUtf8(why.text);
            // A discovery failure gets a plain warning with only OK. Every other service failure
            // gets an error box whose Yes button calls start() again.
            if (why.error == SessionError::DiscoveryFailed) {
                showWarningBox(MessageBoxContext::instance(), QString(),
                               tr("IDS_LISTENNING_DEVICES_ERROR_%1").arg(text), {}, tr("OK"));
                return;
            }
            showMessageBox(MessageBoxContext::instance(), QString(), tr("IDS_START_SERVER_ERROR_%1").arg(text),
                           MessageBoxContext::Error,
                           {{MessageBoxContext::Yes, tr("BTN_RETRY"), MessageBoxContext::CallBack([this] { start(); })},
                            {MessageBoxContext::No, tr("Close"), {}}});
        });
        connect(s, &TransferSession::deviceMet, this, [this](const Device &device, const QString &code) {
            // It stays until answered: the other device shows the code with its first offer prompt.
            const std::string uid = device.info.uid;
            showMessageBox(
                MessageBoxContext::instance(), QString(),
                tr("First contact with %1. Its screen shows the same code unless someone is in "
                   "between:\n%2")
                    .arg(fromUtf8(device.info.name), code),
                MessageBoxContext::Alert,
                {{MessageBoxContext::Yes, tr("Trust"), MessageBoxContext::CallBack([this, uid] { trust(uid, false); })},
                 {MessageBoxContext::No, tr("Close"), {}}},
                QStringLiteral("met:") + fromUtf8(uid));
        });
        connect(s, &TransferSession::peerMoved, this,
                [this](const TaskKey &key, const QString &name, const QString &address, int port) {
                    // The address is kept as a std::string for followMoved. The callback holds
                    // key, host and port by value until the user answers.
                    const std::string host = address.toStdString();
                    showMessageBox(
                        MessageBoxContext::instance(), QString(),
                        tr("%1 no longer answers at its address. A device with its id answers at %2:%3, but it "
                           "shows no key of its own that would prove it is the same device. Continue the task "
                           "there? It will be sent the task's password.")
                            .arg(name, address)
                            .arg(port),
                        MessageBoxContext::Warning,
                        {{MessageBoxContext::Yes, tr("Continue there"),
                          MessageBoxContext::CallBack([this, key, host, port] {
                              // The session pointer is checked again at press time, because the
                              // prompt may outlive the session.
                              if (m_session)
                                  m_session->followMoved(key, host, port);
                          })},
                         {MessageBoxContext::No, tr("Cancel"), {}}},
                        QStringLiteral("moved:") + QString::fromStdString(key.tid));
                });
        connect(s, &TransferSession::offerAutoAccepted, this, [](const Offer &offer, const SessionResult &why) {
            // A failed auto-accept is reported as an error. A successful one only brings a toast,
            // and only when a toast context exists.
            if (!why.ok()) {
                showErrorBox(MessageBoxContext::instance(), QString(), fromUtf8(why.text), {}, tr("OK"));
                return;
            }
            if (ToastContext *toasts = ToastContext::instance())
                emit toasts->toast(tr("Receiving %1 files from %2 into %3")
                                       .arg(offer.files)
                                       .arg(fromUtf8(offer.deviceName), fromUtf8(offer.folder)),
                                   4000);
        });
        connect(s, &TransferSession::keysUnusable, this, [](const SessionResult &why) {
            showWarningBox(MessageBoxContext::instance(), QString(), fromUtf8(why.text), {}, tr("OK"));
        });
        connect(s, &TransferSession::offerAnswered, this, [](const TaskKey &, bool accepted, const QString &name) {
            // Only a rejection is shown; an accepted offer needs no notice here.
            if (!accepted)
                showWarningBox(MessageBoxContext::instance(), QString(), tr("IDS_REMOTE_%1_REJECT_THE_TASK").arg(name),
                               {}, tr("OK"));
        });
        connect(s, &TransferSession::shareRequested, this, [](const QString &name, const QString &address) {
            const QString who = QStringLiteral("%1(%2)").arg(name, address);
            if (ToastContext *toasts = ToastContext::instance())
                emit toasts->toast(tr("IDS_%1_DOWNLOAD_SHARE_FILES").arg(who), 2000);
        });
    }
    // Fills the address and identity properties once at construction; reloadInfo is also a slot
    // for later refreshes.
    reloadInfo();
}

ServerModel::~ServerModel()
{
    AppSingleton<ServerModel>::release(this);
}

ServerModel *ServerModel::instance()
{
    return AppSingleton<ServerModel>::instance();
}

void ServerModel::setUid(const QString &v)
{
    // Each setter emits its change signal only when the value differs, so reloading an unchanged
    // identity notifies nothing.
    if (v != m_uid) {
        m_uid = v;
        emit uidChanged();
    }
}

void ServerModel::setName(const QString &v)
{
    if (v != m_name) {
        m_name = v;
        emit nameChanged();
    }
}

void ServerModel::setPort(int v)
{
    if (v != m_port) {
        m_port = v;
        emit portChanged();
    }
}

void ServerModel::setPasscode(const QString &v)
{
    if (v != m_passcode) {
        m_passcode = v;
        emit passcodeChanged();
    }
}

void ServerModel::setIp(const QString &v)
{
    if (v != m_ip) {
        m_ip = v;
        emit ipChanged();
    }
}

void ServerModel::reloadInfo()
{
    QStringList addresses;
    for (const std::string &a : DeviceDiscovery::localAddresses()) {
        // Only this loopback address is left out; the other addresses are joined with ", ".
        if (a != "127.0.0.1")
            addresses << fromUtf8(a);
    }
    setIp(addresses.join(QStringLiteral(", ")));
    if (m_session)
        m_session->identity(this, [this](const SessionResult &, const DeviceIdentity &me) { showIdentity(me); });
}

void ServerModel::showIdentity(const DeviceIdentity &me)
{
    setUid(fromUtf8(me.uid));
    setName(fromUtf8(me.name));
    setPort(me.port);
    setPasscode(fromUtf8(me.pwd));
    const QString grouped = fromUtf8(groupedFingerprint(me.fingerprint));
    // The fingerprint has no setter, so its change is checked here by hand.
    if (grouped != m_fingerprint) {
        m_fingerprint = grouped;
        emit fingerprintChanged();
    }
}

bool ServerModel::saveMe(QString name, int port, QString passcode)
{
    // Returns false only when there is no session. True means the save was requested, not that it
    // succeeded; success is known only in the callback.
    if (!m_session)
        return false;
    m_session->saveIdentity(name.toStdString(), port, passcode.toStdString(), this,
                            [this](const SessionResult &saved, const DeviceIdentity &me) {
                                if (!saved.ok()) {
                                    showErrorBox(MessageBoxContext::instance(), QString(), fromUtf8(saved.text), {},
                                                 tr("OK"));
                                    return;
                                }
                                showIdentity(me);
                            });
    return true;
}

void ServerModel::start()
{
    if (m_session)
        m_session->start();
}

void ServerModel::stop()
{
    if (m_session)
        m_session->stop();
}

void ServerModel::setNotifier(DesktopNotifier *notifier)
{
    m_notifier = notifier;
}

QString ServerModel::offerNames(const Offer &offer)
{
    QStringList names;
    for (const std::string &name : offer.names)
        names << fromUtf8(oneLine(name, 80));
    const QString list = names.join(QStringLiteral(", "));
    // offer.names may hold fewer names than offer.files counts, and the rest are summed up. With
    // files 5 and names a.txt and b.txt, the result is "a.txt, b.txt and 3 more".
    const int more = offer.files - static_cast<int>(offer.names.size());
    return more > 0 ? tr("%1 and %2 more").arg(list).arg(more) : list;
}

QString ServerModel::offerContents(const Offer &offer)
{
    return tr("%1 in all: %2").arg(TaskMgrModel::bytesText(offer.bytes), offerNames(offer));
}

QString ServerModel::offerTrust(const Offer &offer)
{
    const QString name = fromUtf8(oneLine(offer.deviceName, 100));
    // The checks run in this order. An unverified sender is reported as such even when a code is
    // present, and a code wins over the trusted flag.
    if (!offer.verified)
        return tr("Unverified: this device did not show a key of its own.");
    if (!offer.code.empty())
        return tr("First contact: %1 shows the same code unless someone is in between: %2")
            .arg(name, fromUtf8(offer.code));
    if (offer.trusted)
        return tr("Trusted: %1 showed the key it is trusted with.").arg(name);
    return tr("Verified: %1 showed the key known for it.").arg(name);
}

void ServerModel::onOffer(const Offer &offer)
{
    const std::string id = offer.id;
    // The question stays as it was; what is offered, by whom, follows below it.
    const QString text = tr("Want to start receiving %1 files sent by the device (%2)?")
                             .arg(offer.files)
                             .arg(fromUtf8(oneLine(offer.deviceName, 100))) +
                         QStringLiteral("\n") + offerContents(offer) + QStringLiteral("\n") + offerTrust(offer);
    const QString boxId = QStringLiteral("offer:") + fromUtf8(id);
    // Where it goes: the folder shown in the box, until the user picks another.
    const auto folder = std::make_shared<QString>(fromUtf8(m_session ? m_session->saveFolder() : std::string()));
    const std::function<void()> acceptFn = [this, id, folder] {
        // An answer that comes after the offer expired changes nothing: the sender was told.
        if (!m_session || !m_session->isWaiting(id))
            return;
        accept(id, *folder);
    };
    const std::function<void()> declineFn = [this, id] {
        if (m_session)
            m_session->decline(id);
    };
    // The prompt and the desktop notification are two views of one decision:
    // the first answer counts, and the other view closes.
    struct Decision {
        bool made = false;
    };
    // The flag is shared by the box callbacks and the notification callbacks, so the first answer
    // sets it and the second does nothing.
    const auto decision = std::make_shared<Decision>();
    const auto answer = [this, decision, boxId, id](bool inBox, const std::function<void()> &fn) {
        if (decision->made)
            return;
        decision->made = true;
        const auto it = m_notifications.find(id);
        if (it != m_notifications.end()) {
            // When answered in the box, the notification is closed through the notifier. When
            // answered from the notification, its entry is only dropped and the box is closed
            // instead. In both cases fn runs after the other view is dealt with.
            if (inBox && m_notifier)
                m_notifier->closeOffer(it->second);
            m_notifications.erase(it);
        }
        if (!inBox)
            closeMessageBox(MessageBoxContext::instance(), boxId);
        fn();
    };
    const MessageBoxContext::CallBack yes([answer, acceptFn] { answer(true, acceptFn); });
    const MessageBoxContext::CallBack no([answer, declineFn] { answer(true, declineFn); });
    QList<MessageBoxContext::ButtonDesc> buttons{{MessageBoxContext::Yes, tr("Accept"), yes}};
    const std::string uid = offer.deviceUid;
    // A non-empty code marks a first contact. This button trusts quietly before accepting, so only
    // a failure of the trust call is shown.
    if (!offer.code.empty()) {
        // Beside the code: the user who compared it may trust the device at once.
        buttons.append(
            {MessageBoxContext::OK, tr("Trust and accept"), MessageBoxContext::CallBack([this, answer, acceptFn, uid] {
                 trust(uid, true);
                 answer(true, acceptFn);
             })});
    }
    // Unverified or already trusted devices do not get this button. It stores the current shared
    // folder as the device's folder for its later offers.
    if (offer.verified && !offer.trusted) {
        // Only a device with a key of its own can be trusted: its next offers land in this folder unasked.
        buttons.append({MessageBoxContext::OK, tr("Always accept from this device"),
                        MessageBoxContext::CallBack([this, answer, acceptFn, uid, folder] {
                            alwaysAccept(uid, *folder);
                            answer(true, acceptFn);
                        })});
    }
    buttons.append({MessageBoxContext::No, tr("Decline"), no});
    const MessageBoxContext::CallBack change([this, boxId, folder] {
        // The folder dialog runs on the screen. A cancelled or empty pick leaves the shared folder
        // and the box unchanged.
        emit selectSaveRoot(InputCallbackModel::Callback([boxId, folder](const QVariantList &params) {
            const QString picked = params.isEmpty() ? QString() : InputCallbackModel::localFolder(params.first());
            if (picked.isEmpty())
                return;
            *folder = picked;
            changeMessageBoxFolder(MessageBoxContext::instance(), boxId, picked);
        }));
    });
    showFolderBox(MessageBoxContext::instance(), QString(), text, MessageBoxContext::Question, buttons, boxId, *folder,
                  change);
    if (m_notifier) {
        // The notification id is kept under the offer id so that expiry and a box answer can close
        // it. Both notification callbacks pass inBox as false.
        m_notifications[id] = m_notifier->offer(
            fromUtf8(offer.deviceName), offer.files, offer.bytes,
            offerNames(offer) + QStringLiteral("\n") + offerTrust(offer),
            [answer, acceptFn] { answer(false, acceptFn); }, [answer, declineFn] { answer(false, declineFn); });
    }
}

void ServerModel::alwaysAccept(const std::string &uid, const QString &folder)
{
    if (!m_session)
        return;
    // Trusts the device with folder as its auto-accept folder. The toast shows the folder the
    // session stored, read from d.
    m_session->trustDevice(uid, true, folder.toStdString(), this, [](const SessionResult &r, const KnownDevice &d) {
        if (!r.ok())
            showErrorBox(MessageBoxContext::instance(), QString(), fromUtf8(r.text), {}, tr("OK"));
        else if (ToastContext::instance())
            emit ToastContext::instance()->toast(tr("Files from %1 will be saved without asking, into %2.")
                                                     .arg(fromUtf8(d.name), fromUtf8(d.autoAcceptFolder)),
                                                 4000);
    });
}

void ServerModel::accept(const std::string &offerId, const QString &folder)
{
    if (!m_session)
        return;
    const auto tooLate = [] {
        // Shown when the session no longer knows the offer, whether decline or accept found that
        // out.
        showWarningBox(MessageBoxContext::instance(), QString(),
                       tr("The offer was not answered in time and has been declined."), {}, tr("OK"));
    };
    // No folder, or one that is not there: the offer is turned down.
    const auto declineInstead = [this, offerId, tooLate] {
        // Declining an offer that still exists is silent; only NoSuchOffer brings the too-late
        // warning.
        if (m_session && m_session->decline(offerId).error == SessionError::NoSuchOffer)
            tooLate();
    };
    // An empty folder turns the acceptance into a decline. This happens when there was no session
    // while the prompt was built.
    if (folder.isEmpty()) {
        declineInstead();
        return;
    }
    // There are two results. taken is the immediate answer and is used only for NoSuchOffer.
    // stored arrives in the callback once storing has been tried.
    const SessionResult taken = m_session->accept(
        offerId, folder.toStdString(), this,
        [this, declineInstead, folder](const SessionResult &stored, const TaskKey &) {
            // A folder the session cannot find declines the offer instead of leaving it waiting.
            if (stored.error == SessionError::NoSuchFolder) {
                declineInstead();
                return;
            }
            if (!stored.ok()) {
                showErrorBox(MessageBoxContext::instance(), QString(), fromUtf8(stored.text), {}, tr("OK"));
                return;
            }
            // The folder is kept as the next default only after a successful accept, and then the
            // task screen opens.
            rememberFolder(folder);
            if (GlobalModel *global = GlobalModel::instance())
                global->navTo(QStringLiteral("Tasks.qml"));
        });
    if (taken.error == SessionError::NoSuchOffer)
        tooLate();
}

void ServerModel::rememberFolder(const QString &folder)
{
    // The write is skipped when the folder is already the saved default, so repeated accepts into
    // one folder send no preference change.
    if (!m_session || m_session->preferences().saveFolder == folder.toStdString())
        return;
    changePreferences([folder](Preferences &p) { p.saveFolder = folder.toStdString(); });
}

void ServerModel::changePreferences(std::function<void(Preferences &)> change)
{
    if (!m_session)
        return;
    m_session->changePreferences(std::move(change), this, [](const SessionResult &r, const Preferences &) {
        if (!r.ok())
            showErrorBox(MessageBoxContext::instance(), QString(), fromUtf8(r.text), {}, tr("OK"));
    });
}

void ServerModel::setStatusIcon(bool shown)
{
    if (shown == m_statusIcon)
        return;
    m_statusIcon = shown;
    emit statusIconChanged();
}

void ServerModel::closeWindow()
{
    // With a status icon and the background preference on, closing only hides the window.
    if (m_statusIcon && keepInBackground()) {
        emit hideWindowRequested();
        return;
    }
    // With no session or an idle engine, the program quits at once; only busy transfers lead to
    // the question.
    if (!m_session || !m_session->engine().busy()) {
        emit quitRequested();
        return;
    }
    // Quitting now would end transfers the user may not think of: ask.
    MessageBoxContext::CallBack keep;
    // Without a status icon, Keep running has no callback: the box closes and the window stays
    // open.
    if (m_statusIcon)
        keep = MessageBoxContext::CallBack([this] { emit hideWindowRequested(); });
    showMessageBox(MessageBoxContext::instance(), QString(),
                   tr("Files are still being sent or received. Quitting stops them until the program runs again."),
                   MessageBoxContext::Question,
                   {{MessageBoxContext::Yes, tr("Quit"), MessageBoxContext::CallBack([this] { emit quitRequested(); })},
                    {MessageBoxContext::No, tr("Keep running"), keep}},
                   QStringLiteral("quit"));
}

QUrl ServerModel::saveFolderUrl() const
{
    return m_session ? QUrl::fromLocalFile(fromUtf8(m_session->saveFolder())) : QUrl();
}

bool ServerModel::keepInBackground() const
{
    // Without a session this preference reads as on, while startAtLogin reads as off.
    return m_session ? m_session->preferences().keepInBackground : true;
}

bool ServerModel::startAtLogin() const
{
    return m_session && m_session->preferences().startAtLogin;
}

void ServerModel::setKeepInBackground(bool on)
{
    // Writes only on an actual change. The property then updates through preferencesChanged, which
    // the session emits.
    if (on != keepInBackground())
        changePreferences([on](Preferences &p) { p.keepInBackground = on; });
}

void ServerModel::setStartAtLogin(bool on)
{
    if (on != startAtLogin())
        changePreferences([on](Preferences &p) { p.startAtLogin = on; });
}

void ServerModel::trust(const std::string &uid, bool quietly)
{
    if (!m_session)
        return;
    // The same call as alwaysAccept, but with an empty folder string.
    m_session->trustDevice(uid, true, std::string(), this, [quietly](const SessionResult &r, const KnownDevice &d) {
        if (!r.ok())
            showErrorBox(MessageBoxContext::instance(), QString(), fromUtf8(r.text), {}, tr("OK"));
        else if (!quietly && ToastContext::instance())
            emit ToastContext::instance()->toast(tr("%1 is now a trusted device.").arg(fromUtf8(d.name)), 3000);
    });
}
