/*
 * Drives the screen of one remote device. open() stores the device, sets the header properties and
 * asks the session to browse its shares; the answer replaces the rows. Each row is a ShareFile
 * with a checked flag, given to the view through MyItemModel as a QVariantMap that row() builds on
 * demand. Checking updates selectCount and selectionText. download() asks the screen for a folder
 * through selectSaveRoot, then starts a session download of the checked uids. m_generation makes
 * answers to an earlier open() be ignored, and m_pending counts the outstanding requests behind
 * isLoading.
 */
#include "DeviceModel.h"

#include "TaskMgrModel.h"

#include "ShareFormModel.h"

#include "AppSession.h"
#include "DevicesModel.h"
#include "GlobalModel.h"
#include "MessageBoxContext.h"
#include "UiMetaTypes.h"

#include "core/DeviceIdentity.h"
#include "session/TransferSession.h"

#include <QDir>
#include <QPointer>

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromStdString(s);
}

void showError(const QString &text)
{
    showErrorBox(MessageBoxContext::instance(), QString(), text, {}, MessageBoxContext::tr("OK"));
}

} // namespace

DeviceModel::DeviceModel(QObject *parent, TransferSession *session)
    : QObject(parent), m_session(session ? session : appSession())
{
    registerUiMetaTypes();
    qRegisterMetaType<Device>("Device");
    m_model = new MyItemModel(this);
    // The count and the row contents come straight from m_rows, so changes to it go through
    // resetWith() or update() for the view to hear of them.
    m_model->countFn = [this] { return int(m_rows.size()); };
    m_model->setRows([this](int r) { return row(r); }, QStringLiteral("d"));
}

DeviceModel::~DeviceModel() = default;

void DeviceModel::setIsLoading(bool v)
{
    if (v != m_isLoading) {
        m_isLoading = v;
        emit isLoadingChanged();
    }
}

void DeviceModel::setName(const QString &v)
{
    if (v != m_name) {
        m_name = v;
        emit nameChanged();
    }
}

void DeviceModel::setSubName(const QString &v)
{
    if (v != m_subName) {
        m_subName = v;
        emit subNameChanged();
    }
}

void DeviceModel::setIconSrc(const QString &v)
{
    if (v != m_iconSrc) {
        m_iconSrc = v;
        emit iconSrcChanged();
    }
}

void DeviceModel::setSelectCount(int count)
{
    if (count != m_selectCount) {
        m_selectCount = count;
        emit selectCountChanged();
    }
}

QVariantMap DeviceModel::row(int r) const
{
    if (r < 0 || r >= int(m_rows.size()))
        return QVariantMap();
    const Row &row = m_rows[size_t(r)];
    const ShareFile &f = row.file;
    QString thumb;
    if (!f.thumb.empty()) {
        thumb = QStringLiteral("image://curl/https://%1:%2/share/thumb/%3?mime=%4")
                    .arg(fromUtf8(m_peer.ip))
                    .arg(m_peer.port)
                    .arg(fromUtf8(f.uid), fromUtf8(f.mime));
    }
    return QVariantMap{
        {QStringLiteral("row"), r},
        {QStringLiteral("uid"), fromUtf8(f.uid)},
        {QStringLiteral("name"), fromUtf8(f.name)},
        {QStringLiteral("icon"), !thumb.isEmpty() ? thumb
                                 : f.folder       ? QStringLiteral("qrc:/res/icon_folder.png")
                                                  : QStringLiteral("qrc:/res/icon_file.png")},
        {QStringLiteral("folder"), f.folder},
        {QStringLiteral("thumb"), thumb},
        {QStringLiteral("checked"), row.checked},
        {QStringLiteral("sizeText"), ShareFormModel::sizeText(f)},
    };
}

QString DeviceModel::selectionText() const
{
    int64_t bytes = 0;
    bool known = true;
    for (const Row &r : m_rows) {
        if (!r.checked)
            continue;
        // A negative size means unknown: it adds nothing to the sum and turns the total into "at
        // least".
        if (r.file.size < 0)
            known = false;
        else
            bytes += r.file.size;
    }
    // With nothing checked the text is empty, whatever was summed above.
    if (m_selectCount == 0)
        return QString();
    const QString count = tr("%n selected", nullptr, m_selectCount);
    // A folder of unknown size: what is known is at least that much.
    const QString total =
        known ? TaskMgrModel::bytesText(bytes) : tr("at least %1").arg(TaskMgrModel::bytesText(bytes));
    // Example: two checked files summing to bytes B give "2 selected · " followed by bytesText(B);
    // if a checked folder of unknown size is among them, "at least" comes before the size.
    return count + QStringLiteral(" \u00B7 ") + total;
}

void DeviceModel::open(Device item)
{
    m_peer = item;
    setName(fromUtf8(item.info.name));
    // The port is shown only when it differs from kDefaultPort.
    setSubName(item.port == kDefaultPort ? fromUtf8(item.ip)
                                         : QStringLiteral("%1:%2").arg(fromUtf8(item.ip)).arg(item.port));
    GlobalModel *global = GlobalModel::instance();
    setIconSrc(global ? global->deviceIcon(fromUtf8(item.info.type)) : QStringLiteral("qrc:/res/win-device.png"));

    // Each open() starts a new generation, and the browse callback compares against it, so a late
    // answer for a device opened earlier is dropped. m_pending is set to 1 rather than
    // incremented, which discards the counts of earlier requests.
    const int generation = ++m_generation;
    m_pending = 1;
    setIsLoading(true);
    if (!m_session)
        return;
    const SessionResult asked = m_session->browse(
        item, this, [this, generation](const SessionResult &answer, const std::vector<ShareFile> &entries) {
            if (generation == m_generation)
                onFiles(answer, entries);
        });
    // A refused request is passed to onFiles() here, so loading ends and the error shows.
    if (!asked.ok())
        onFiles(asked, {});
}

void DeviceModel::onFiles(const SessionResult &answer, const std::vector<ShareFile> &entries)
{
    // isLoading clears once the count of outstanding requests reaches zero.
    if (--m_pending <= 0)
        setIsLoading(false);
    if (!answer.ok()) {
        showError(fromUtf8(answer.text));
        return;
    }
    // The checks go with the old rows; selectCount is left to the next check.
    m_model->resetWith([&] {
        m_rows.clear();
        for (const ShareFile &entry : entries)
            m_rows.push_back(Row{entry, false});
    });
}

void DeviceModel::check(int index, bool checked)
{
    if (index < 0 || index >= int(m_rows.size()))
        return;
    m_rows[size_t(index)].checked = checked;
    // The count is taken from all rows rather than adjusted, so checking an already checked row
    // does not count it twice.
    m_model->update(index, 1);
    int count = 0;
    for (const Row &r : m_rows)
        count += r.checked ? 1 : 0;
    setSelectCount(count);
}

void DeviceModel::checkAll(bool checked)
{
    for (Row &r : m_rows)
        r.checked = checked;
    // checkAll(true) sets the count to the row count; for example, 5 rows give 5.
    setSelectCount(checked ? int(m_rows.size()) : 0);
    m_model->update(0, int(m_rows.size()));
}

void DeviceModel::download()
{
    downloadInner();
}

void DeviceModel::downloadInner()
{
    std::vector<std::string> uids;
    for (const Row &r : m_rows) {
        if (r.checked)
            uids.push_back(r.file.uid);
    }
    // With nothing checked, the screen is not asked for a folder.
    if (uids.empty())
        return;
    // The screen may answer after the model is gone; the QPointer turns that answer into a no-op.
    QPointer<DeviceModel> self(this);
    // The uids are taken now, so changing the checks while the folder dialog is open does not
    // change what is downloaded.
    emit selectSaveRoot(InputCallbackModel::Callback([self, uids](const QVariantList &params) {
        if (!self || params.isEmpty())
            return;
        const QString folder = InputCallbackModel::localFolder(params.first());
        // No folder counts as no choice; one that is not there is refused by the session.
        if (folder.isEmpty())
            return;
        if (!self->m_session)
            return;
        // One more outstanding request, which onDownload() counts back down.
        ++self->m_pending;
        self->setIsLoading(true);
        // The generation at the time the folder was chosen: a download answer that comes after
        // another device was opened is ignored.
        const int generation = self->m_generation;
        DeviceModel *model = self;
        const SessionResult asked =
            model->m_session->download(model->m_peer, uids, folder.toStdString(), model,
                                       [model, generation](const SessionResult &answer, const TaskKey &) {
                                           if (generation == model->m_generation)
                                               model->onDownload(answer);
                                       });
        if (!asked.ok())
            model->onDownload(asked);
    }));
}

void DeviceModel::onDownload(const SessionResult &answer)
{
    if (--m_pending <= 0)
        setIsLoading(false);
    if (!answer.ok()) {
        showError(fromUtf8(answer.text));
        return;
    }
    // On success the screen moves to the tasks page, where the download shows.
    if (GlobalModel *global = GlobalModel::instance())
        global->navTo(QStringLiteral("Tasks.qml"));
}

void DeviceModel::sendFiles(QList<QUrl> urls)
{
    if (urls.isEmpty())
        return;
    // Sending goes through the devices model with the peer's address and stored password; that
    // model connects first.
    if (DevicesModel *devices = DevicesModel::instance())
        devices->sendFiles(fromUtf8(m_peer.ip), m_peer.port, fromUtf8(m_peer.info.pwd), urls);
}
