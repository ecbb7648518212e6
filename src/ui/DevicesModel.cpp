/*
 * Keeps the list of known devices for the devices screen and runs connecting to a device, opening
 * it and sending to it. The list follows the session's devices(), merged row by row on each
 * devicesChanged, and the view gets one extra trailing "add" row. Every action goes through
 * connectDeviceTodo(), which asks the session to connect and hands the answer to onIdentity().
 * There, success runs onOk, a wrong password prompts or runs onFail, a changed key asks the user
 * to trust it and then retries, and any other failure shows an error. beginLoading() and
 * endLoading() count outstanding requests behind isLoading.
 */
#include "DevicesModel.h"

#include "AppSession.h"
#include "AppSingleton.h"
#include "GlobalModel.h"
#include "MessageBoxContext.h"
#include "UiMetaTypes.h"

#include "session/TransferSession.h"

#include <QPointer>

#include <algorithm>

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromStdString(s);
}

QString iconFor(const std::string &type)
{
    GlobalModel *global = GlobalModel::instance();
    // Without the global model, a fixed default icon is used.
    return global ? global->deviceIcon(fromUtf8(type)) : QStringLiteral("qrc:/res/win-device.png");
}

} // namespace

DevicesModel::DevicesModel(QObject *parent, TransferSession *session)
    : QObject(parent), m_session(session ? session : appSession())
{
    registerUiMetaTypes();
    qRegisterMetaType<Device>("Device");
    m_model = new MyItemModel(this);
    // One more row than there are devices; the last row is the add tile.
    m_model->countFn = [this] { return int(m_devices.size()) + 1; };
    m_model->setRows([this](int r) { return row(r); }, QStringLiteral("d"));
    // Each change the session announces triggers a merge, and the first merge runs right away.
    if (m_session)
        connect(m_session, &TransferSession::devicesChanged, this, &DevicesModel::reloadDevices);
    reloadDevices();
}

DevicesModel::~DevicesModel()
{
    // Unregisters from AppSingleton, so instance() no longer answers with this object.
    AppSingleton<DevicesModel>::release(this);
}

DevicesModel *DevicesModel::instance()
{
    return AppSingleton<DevicesModel>::instance();
}

QAbstractItemModel *DevicesModel::itemModel()
{
    return m_model;
}

void DevicesModel::setIsLoading(bool v)
{
    if (v != m_isLoading) {
        m_isLoading = v;
        emit isLoadingChanged();
    }
}

void DevicesModel::setServerSettingPresent(bool v)
{
    if (v != m_serverSettingPresent) {
        m_serverSettingPresent = v;
        emit serverSettingPresentChanged();
    }
}

void DevicesModel::setConnectPresent(bool v)
{
    if (v != m_connectPresent) {
        m_connectPresent = v;
        emit connectPresentChanged();
    }
}

void DevicesModel::beginLoading()
{
    ++m_pending;
    setIsLoading(true);
}

void DevicesModel::endLoading()
{
    // The count never goes below zero, so an extra endLoading() cannot make a later beginLoading()
    // end early.
    if (m_pending > 0)
        --m_pending;
    setIsLoading(m_pending > 0);
}

QVariantMap DevicesModel::row(int r) const
{
    const int count = int(m_devices.size());
    // The row at the device count is the add tile: with 3 devices, rows 0 to 2 are devices and row
    // 3 is add.
    if (r == count)
        return QVariantMap{{QStringLiteral("t"), QStringLiteral("add")}};
    if (r < 0 || r > count)
        return QVariantMap();
    const Device &d = m_devices[size_t(r)];
    return QVariantMap{
        {QStringLiteral("t"), QStringLiteral("device")},
        {QStringLiteral("row"), r},
        {QStringLiteral("uid"), fromUtf8(d.info.uid)},
        {QStringLiteral("type"), fromUtf8(d.info.type)},
        {QStringLiteral("name"), fromUtf8(d.info.name)},
        {QStringLiteral("ip"), fromUtf8(d.ip)},
        {QStringLiteral("port"), d.port},
        {QStringLiteral("pwd"), fromUtf8(d.info.pwd)},
        {QStringLiteral("iconsrc"), iconFor(d.info.type)},
        // "suspect": it announced the id of a device met with another key;
        // "unverified": it names no key of its own; empty otherwise.
        {QStringLiteral("trust"), d.suspect                    ? QStringLiteral("suspect")
                                  : d.info.fingerprint.empty() ? QStringLiteral("unverified")
                                                               : QString()},
    };
}

void DevicesModel::reloadDevices()
{
    // With no session the fresh list is empty, so the merge removes every row.
    const std::vector<Device> fresh = m_session ? m_session->devices() : std::vector<Device>();
    // Row by row, not a reset: a view keeps its tiles (and what is being
    // dragged onto one) while devices come and go. Both lists are in address order.
    const auto same = [](const Device &a, const Device &b) {
        return a.port == b.port && a.info.uid == b.info.uid && a.info.name == b.info.name &&
               a.info.type == b.info.type && a.info.pwd == b.info.pwd;
    };
    int firstMoved = -1; // rows from here on have a new number
    size_t i = 0, j = 0;
    // A two-pointer merge over both lists, each sorted by ip. An ip found only in the old list is
    // removed, and i stays because the next old row slides into at. One found only in the fresh
    // list is inserted at at. A match is overwritten in place. Example: old [a, c] and fresh [b,
    // c]: a < b removes a at 0, b < c inserts b at 0, and c matches at 1, so firstMoved is 0.
    while (i < m_devices.size() || j < fresh.size()) {
        const int at = int(i);
        if (j >= fresh.size() || (i < m_devices.size() && m_devices[i].ip < fresh[j].ip)) {
            m_model->removeRowsWith(at, 1, [&] { m_devices.erase(m_devices.begin() + at); });
            // A removal at at renumbers every later row.
            firstMoved = firstMoved < 0 ? at : std::min(firstMoved, at);
        } else if (i >= m_devices.size() || fresh[j].ip < m_devices[i].ip) {
            m_model->insertRowsWith(at, 1, [&] { m_devices.insert(m_devices.begin() + at, fresh[j]); });
            // An insertion renumbers only the rows after it, hence at + 1: the insert itself
            // already announces the new row.
            firstMoved = firstMoved < 0 ? at + 1 : std::min(firstMoved, at + 1);
            ++i;
            ++j;
        } else {
            const bool changed = !same(m_devices[i], fresh[j]);
            m_devices[i] = fresh[j];
            // Unchanged rows are left alone, so a refresh with nothing new repaints nothing.
            if (changed)
                m_model->update(at, 1);
            ++i;
            ++j;
        }
    }
    // Each row tells its number: those after a change moved.
    if (firstMoved >= 0 && firstMoved < int(m_devices.size()))
        m_model->update(firstMoved, int(m_devices.size()) - firstMoved);
}

void DevicesModel::connectDeviceTodo(bool promptPassword, const QString &ip, int port, const QString &passcode,
                                     OnOk onOk, OnFail onFail)
{
    // Without a session nothing is asked and no callback runs.
    if (!m_session)
        return;
    // Each attempt, retries included, counts once; both the answer callback and the refused path
    // below call endLoading().
    beginLoading();
    QPointer<DevicesModel> self(this);
    // retry repeats this attempt with the same password and callbacks after the user trusts a
    // changed key; the QPointer makes it a no-op once the model is gone.
    const std::function<void()> retry = [self, promptPassword, ip, port, passcode, onOk, onFail] {
        if (self)
            self->connectDeviceTodo(promptPassword, ip, port, passcode, onOk, onFail);
    };
    const SessionResult asked = m_session->connectTo(
        ip.toStdString(), port, passcode.toStdString(), this,
        [this, promptPassword, ip, port, onOk, onFail, retry](const SessionResult &answer, const Device &device) {
            endLoading();
            onIdentity(promptPassword, ip, port, answer, device.info, onOk, onFail, retry);
        });
    // A request refused at once is handled like an answer with an empty identity.
    if (!asked.ok()) {
        endLoading();
        onIdentity(promptPassword, ip, port, asked, DeviceIdentity(), onOk, onFail, retry);
    }
}

void DevicesModel::askToTrustNewKey(const SessionResult &why, const std::function<void()> &retry)
{
    QPointer<DevicesModel> self(this);
    // The device id is copied out of why, which is only borrowed for this call.
    const std::string device = why.device;
    const MessageBoxContext::CallBack trust([self, device, retry] {
        if (!self || !self->m_session)
            return;
        // Trusting forgets the stored device and, once that succeeds, runs retry; a failed forget
        // shows its text instead.
        self->m_session->forgetDevice(device, self, [retry](const SessionResult &forgot, const KnownDevice &) {
            if (forgot.ok())
                retry();
            else
                showErrorBox(MessageBoxContext::instance(), QString(), QString::fromStdString(forgot.text), {},
                             MessageBoxContext::tr("OK"));
        });
    });
    // Cancel has no callback, so declining leaves the attempt failed.
    showMessageBox(MessageBoxContext::instance(), QString(), QString::fromStdString(why.text),
                   MessageBoxContext::Warning,
                   {{MessageBoxContext::Cancel, MessageBoxContext::tr("Cancel"), {}},
                    {MessageBoxContext::OK, tr("Trust the new key"), trust}});
}

void DevicesModel::onIdentity(bool promptPassword, const QString &ip, int port, const SessionResult &answer,
                              const DeviceIdentity &info, const OnOk &onOk, const OnFail &onFail,
                              const std::function<void()> &retry)
{
    // A changed key is checked first; it runs neither onOk nor onFail, only the trust prompt.
    if (answer.error == SessionError::KeyChanged) {
        askToTrustNewKey(answer, retry);
        return;
    }
    MessageBoxContext *boxes = MessageBoxContext::instance();
    if (answer.ok()) {
        const std::string address = ip.toStdString();
        // Every row at this ip and port takes the identity the device just answered with, so the
        // list shows it at once.
        for (size_t i = 0; i < m_devices.size(); ++i) {
            if (m_devices[i].ip == address && m_devices[i].port == port) {
                m_devices[i].info = info;
                m_model->update(int(i), 1);
            }
        }
        if (onOk)
            onOk(info);
        return;
    }
    // When onFail is given (connectDevice), it takes over. Otherwise promptPassword decides. The
    // first attempt prompts without an error mark. Retries through retryWithPassword() pass false,
    // so a second wrong password shows the warning first and then prompts with the error mark set.
    if (answer.error == SessionError::WrongPassword) {
        if (onFail) {
            onFail();
        } else if (promptPassword) {
            // The first time: nothing was typed yet, so nothing was wrong.
            emit pwdRequest(retryWithPassword(ip, port, onOk, onFail), nameAt(ip, port), false);
        } else {
            const InputCallbackModel::Callback retry = retryWithPassword(ip, port, onOk, onFail);
            QPointer<DevicesModel> self(this);
            const QString name = nameAt(ip, port);
            showWarningBox(boxes, QString(), tr("IDS_INVALID_CONNECTION_PASSWORD"),
                           MessageBoxContext::CallBack([self, retry, name] {
                               if (self)
                                   emit self->pwdRequest(retry, name, true);
                           }),
                           MessageBoxContext::tr("OK"));
        }
        return;
    }
    // Any other failure shows the session's text in an error box, and neither callback runs.
    showErrorBox(boxes, QString(), QString::fromStdString(answer.text), {}, MessageBoxContext::tr("OK"));
}

// Empty when the address is not in the list, as when connecting by hand to a new address.
QString DevicesModel::nameAt(const QString &ip, int port) const
{
    const std::string address = ip.toStdString();
    for (const Device &d : m_devices) {
        if (d.ip == address && d.port == port)
            return QString::fromStdString(d.info.name);
    }
    return QString();
}

InputCallbackModel::Callback DevicesModel::retryWithPassword(const QString &ip, int port, const OnOk &onOk,
                                                             const OnFail &onFail)
{
    QPointer<DevicesModel> self(this);
    // The typed password is the first parameter; the retry passes promptPassword false, so a wrong
    // one is reported as wrong.
    return InputCallbackModel::Callback([self, ip, port, onOk, onFail](const QVariantList &params) {
        // An empty answer is a prompt the user gave up on.
        if (!self || params.isEmpty())
            return;
        self->connectDeviceTodo(false, ip, port, params.first().toString(), onOk, onFail);
    });
}

void DevicesModel::connectDevice(QString ip, int port, QString passcode)
{
    // Connecting from the add dialog: on success the dialog closes and the list is merged again.
    const OnOk onOk = [this](const DeviceIdentity &) {
        setConnectPresent(false);
        reloadDevices();
    };
    // Because onFail is given, a wrong password here only warns and never prompts.
    const OnFail onFail = [] {
        showWarningBox(MessageBoxContext::instance(), QString(), tr("IDS_INVALID_CONNECTION_PASSWORD"), {},
                       MessageBoxContext::tr("OK"));
    };
    connectDeviceTodo(true, ip, port, passcode, onOk, onFail);
}

void DevicesModel::gotoDevice(int idx)
{
    if (idx < 0 || idx >= int(m_devices.size()))
        return;
    // Copied, because the connect answer may come after m_devices has been merged again.
    const Device device = m_devices[size_t(idx)];
    // Opens the device screen with the stored address and password and the identity just answered.
    const OnOk onOk = [device](const DeviceIdentity &info) {
        Device opened = device;
        opened.info = info;
        if (GlobalModel *global = GlobalModel::instance())
            global->navTo(QStringLiteral("Device.qml"),
                          QVariantMap{{QStringLiteral("devItem"), QVariant::fromValue(opened)}});
    };
    // No onFail, so a wrong stored password leads to a password prompt.
    connectDeviceTodo(true, fromUtf8(device.ip), device.port, fromUtf8(device.info.pwd), onOk, OnFail());
}

void DevicesModel::sendFiles(QString ip, int port, QString passcode, QList<QUrl> furls)
{
    // Connects first, so the offer goes out with the identity the device just answered with.
    const OnOk onOk = [this, ip, port, furls](const DeviceIdentity &info) { sendFilesInner(ip, port, info, furls); };
    connectDeviceTodo(true, ip, port, passcode, onOk, OnFail());
}

void DevicesModel::sendFilesInner(QString ip, int port, DeviceIdentity info, QList<QUrl> furls)
{
    if (!m_session)
        return;
    Device device;
    device.ip = ip.toStdString();
    device.port = port;
    device.info = info;
    std::vector<std::string> paths;
    for (const QUrl &url : furls) {
        // Only local files are offered and other URLs are dropped; an offer answered with
        // NothingToSend is shown as a missing-file message below.
        if (url.isLocalFile())
            paths.push_back(url.toLocalFile().toStdString());
    }
    beginLoading();
    QPointer<DevicesModel> self(this);
    // retry repeats the offer with the same identity after a changed key is trusted.
    const std::function<void()> retry = [self, ip, port, info, furls] {
        if (self)
            self->sendFilesInner(ip, port, info, furls);
    };
    // shown ends the loading count and reports the result, whether the session answers later or
    // refuses at once.
    const auto shown = [this, retry](const SessionResult &offered, const TaskKey &) {
        endLoading();
        if (offered.error == SessionError::KeyChanged) {
            askToTrustNewKey(offered, retry);
            return;
        }
        if (!offered.ok()) {
            // NothingToSend gets the missing-file text rather than the session's own text.
            const QString text = offered.error == SessionError::NothingToSend ? GlobalModel::tr("IDS_FILE_NOT_EXISTS")
                                                                              : QString::fromStdString(offered.text);
            showErrorBox(MessageBoxContext::instance(), QString(), text, {}, MessageBoxContext::tr("OK"));
            return;
        }
        if (GlobalModel *global = GlobalModel::instance())
            global->navTo(QStringLiteral("Tasks.qml"));
    };
    const SessionResult asked = m_session->offer(device, paths, this, shown);
    if (!asked.ok())
        shown(asked, TaskKey());
}

void DevicesModel::getHelp()
{
    // A fixed hint in an OK box; no state changes.
    showOkBox(MessageBoxContext::instance(), QString(),
              tr("If no local area network available, you can turn on your phone's hotspot to connect your "
                 "computer."),
              {}, MessageBoxContext::Alert, MessageBoxContext::tr("OK"));
}
