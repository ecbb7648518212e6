/*
 * Fills a list model with the trusted devices the session reports and passes removals and folder
 * choices back to the session. Each change goes through setTrust. The session's
 * knownDevicesChanged signal then calls reload, whose answer replaces every row through show. Row
 * numbers therefore hold only until the next show.
 */
#include "TrustedDevicesModel.h"

#include "AppSession.h"
#include "InputCallbackModel.h"
#include "MessageBoxContext.h"
#include "ServerModel.h"

#include "core/DeviceKey.h"

#include <QDateTime>
#include <QLocale>

namespace {

QString fromUtf8(const std::string &s)
{
    // Passes the length explicitly, so bytes after an embedded zero are kept.
    return QString::fromUtf8(s.data(), int(s.size()));
}

} // namespace

TrustedDevicesModel::TrustedDevicesModel(QObject *parent, TransferSession *session)
    : QAbstractListModel(parent), m_session(session ? session : appSession())
{
    if (m_session)
        connect(m_session, &TransferSession::knownDevicesChanged, this, &TrustedDevicesModel::reload);
    reload();
}

int TrustedDevicesModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant TrustedDevicesModel::data(const QModelIndex &index, int role) const
{
    // Only Qt::UserRole answers, matching the single role "d" in roleNames. Out-of-range rows give
    // an empty QVariant.
    if (role != Qt::UserRole || index.row() < 0 || index.row() >= count())
        return QVariant();
    const KnownDevice &d = m_rows[size_t(index.row())];
    return QVariantMap{
        {QStringLiteral("row"), index.row()},
        {QStringLiteral("uid"), fromUtf8(d.uid)},
        {QStringLiteral("name"), fromUtf8(d.name)},
        {QStringLiteral("fingerprint"), fromUtf8(groupedFingerprint(d.fingerprint))},
        {QStringLiteral("since"),
         QLocale().toString(QDateTime::fromMSecsSinceEpoch(d.trustedSince).date(), QLocale::ShortFormat)},
        {QStringLiteral("folder"), fromUtf8(d.autoAcceptFolder)},
    };
}

QHash<int, QByteArray> TrustedDevicesModel::roleNames() const
{
    return {{Qt::UserRole, "d"}};
}

void TrustedDevicesModel::reload()
{
    if (m_session)
        m_session->knownDevices(
            this, [this](const SessionResult &, const std::vector<KnownDevice> &devices) { show(devices); });
}

void TrustedDevicesModel::show(const std::vector<KnownDevice> &devices)
{
    // The reset brackets the whole refill. countChanged comes after endResetModel, so readers of
    // count see the new size.
    beginResetModel();
    m_rows.clear();
    for (const KnownDevice &d : devices) {
        // Known but untrusted devices are skipped, so row numbers count trusted devices only.
        if (d.trusted)
            m_rows.push_back(d);
    }
    endResetModel();
    emit countChanged();
}

void TrustedDevicesModel::remove(int row)
{
    if (row >= 0 && row < count())
        setTrust(m_rows[size_t(row)].uid, false, QString());
}

void TrustedDevicesModel::chooseFolder(int row)
{
    ServerModel *server = ServerModel::instance();
    if (row < 0 || row >= count() || !server)
        return;
    // The dialog may answer after this model is gone; the QPointer then makes the callback do
    // nothing. The uid is captured by value because a reload may replace m_rows first.
    QPointer<TrustedDevicesModel> self(this);
    const std::string uid = m_rows[size_t(row)].uid;
    emit server->selectSaveRoot(InputCallbackModel::Callback([self, uid](const QVariantList &params) {
        if (!self || params.isEmpty())
            return;
        const QString folder = InputCallbackModel::localFolder(params.first());
        // An empty choice leaves the device's trust and folder unchanged.
        if (!folder.isEmpty())
            self->setTrust(uid, true, folder);
    }));
}

void TrustedDevicesModel::askEveryTime(int row)
{
    // Trust stays on, and the empty folder is what makes its offers be asked about again.
    if (row >= 0 && row < count())
        setTrust(m_rows[size_t(row)].uid, true, QString());
}

void TrustedDevicesModel::setTrust(const std::string &uid, bool trusted, const QString &folder)
{
    if (!m_session)
        return;
    // Errors can show from two places: asked holds a request that could not be made, and the
    // callback holds the session's later answer.
    const SessionResult asked = m_session->trustDevice(
        uid, trusted, folder.toStdString(), this, [](const SessionResult &r, const KnownDevice &) {
            if (!r.ok())
                showErrorBox(MessageBoxContext::instance(), QString(), fromUtf8(r.text), {}, tr("OK"));
        });
    if (!asked.ok())
        showErrorBox(MessageBoxContext::instance(), QString(), fromUtf8(asked.text), {}, tr("OK"));
}
