/*
 * Backs the share screen: a flat item model whose row count and rows are read straight from
 * m_files, plus the sharing switch and a set of checked entry ids. Each session request (the first
 * shares query, setSharing, share, unshare) answers asynchronously with a whole Shares list, and
 * apply() installs it. Checks are kept by uid rather than by row, so they outlast a reload and are
 * cut down to the ids still listed. m_switching counts switch requests not yet answered, so a late
 * answer cannot flip the switch back against the user.
 */
#include "ShareFormModel.h"

#include "TaskMgrModel.h"

#include "AppSession.h"
#include "MessageBoxContext.h"
#include "UiMetaTypes.h"

#include "server/FileWork.h"
#include "session/TransferSession.h"

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace

// With no session given, the application's session is used. It may still be null, and every
// session call below is skipped then.
ShareFormModel::ShareFormModel(QObject *parent, TransferSession *session)
    : QObject(parent), m_session(session ? session : appSession())
{
    registerUiMetaTypes();
    m_model = new MyItemModel(this);
    // Both callbacks read m_files only when the view asks, so the count and the rows follow
    // whatever apply() last installed.
    m_model->countFn = [this] { return int(m_files.size()); };
    m_model->setRows([this](int r) { return row(r); }, QStringLiteral("d"));
    // One first query for the current list. Its answer keeps checks, though there are none yet.
    if (m_session)
        m_session->shares(this, [this](const SessionResult &, const Shares &shares) { apply(shares); });
}

QVariantMap ShareFormModel::row(int r) const
{
    if (r < 0 || r >= int(m_files.size()))
        return QVariantMap();
    const ShareFile &f = m_files[size_t(r)];
    const QString uri = fromUtf8(f.uri);
    const QString uid = fromUtf8(f.uid);
    // A file's own image serves as its icon only if the list saw it still on disk and its MIME
    // type is an image. Otherwise the folder or file icon is used.
    const bool showImage = m_present[size_t(r)] && isImageMime(f.mime);
    return QVariantMap{
        {QStringLiteral("row"), r},
        {QStringLiteral("uid"), uid},
        {QStringLiteral("uri"), uri},
        {QStringLiteral("name"), fromUtf8(f.name)},
        {QStringLiteral("thumb"), fromUtf8(f.thumb)},
        {QStringLiteral("folder"), f.folder},
        {QStringLiteral("icon"), showImage  ? QUrl::fromLocalFile(uri).toString()
                                 : f.folder ? QStringLiteral("qrc:/res/icon_folder.png")
                                            : QStringLiteral("qrc:/res/icon_file.png")},
        {QStringLiteral("checked"), m_selection.contains(uid)},
        {QStringLiteral("sizeText"), sizeText(f)},
    };
}

QString ShareFormModel::sizeText(const ShareFile &file)
{
    if (file.size < 0)
        return QString();
    const QString bytes = TaskMgrModel::bytesText(file.size);
    // Files, and folders whose file count is unknown, show bytes only. A folder with files = 3 and
    // 1.2 MB gives "3 files · 1.2 MB", and files = 1 takes the singular text.
    if (!file.folder || file.files < 0)
        return bytes;
    if (file.files == 1)
        return tr("1 file \u00B7 %1").arg(bytes);
    return tr("%1 files \u00B7 %2").arg(file.files).arg(bytes);
}

void ShareFormModel::setShareEnabled(bool enabled)
{
    // An unchanged value sends nothing, so the counter below counts only real requests.
    if (enabled == m_shareEnabled)
        return;
    m_shareEnabled = enabled;
    if (m_session) {
        // Raised for each request and lowered for each answer. Two quick toggles leave it at 2,
        // and applyEnabled ignores the session's value until both have come back.
        ++m_switching;
        m_session->setSharing(enabled, this, [this](const SessionResult &, const Shares &shares) {
            --m_switching;
            apply(shares);
        });
    }
    // Emitted at once, so the switch shows the choice before the session answers.
    emit shareEnabledChanged();
}

void ShareFormModel::setSelectionCount(int count)
{
    if (count == m_selectionCount)
        return;
    m_selectionCount = count;
    emit selectionCountChanged();
}

void ShareFormModel::apply(const Shares &shares, bool forgetChecks)
{
    // The new ids, used below to drop checks on entries that are no longer shared.
    QSet<QString> listed;
    for (const ShareFile &f : shares.entries)
        listed.insert(fromUtf8(f.uid));
    // Entries are never changed in place: the same ids, each as present and
    // as large as before, are the same list, and the rows stay as they are.
    bool same = shares.entries.size() == m_files.size() && shares.present == m_present;
    // The loop runs only when the sizes and present flags already match. It compares uid, size and
    // file count index by index.
    for (size_t i = 0; same && i < m_files.size(); ++i) {
        const ShareFile &a = shares.entries[i], &b = m_files[i];
        same = a.uid == b.uid && a.size == b.size && a.files == b.files;
    }
    // For an unchanged list with checks kept there is no model reset, so views keep their rows as
    // they are. Only the switch and listChanged are refreshed.
    if (same && !forgetChecks) {
        applyEnabled(shares.enabled);
        emit listChanged();
        return;
    }
    // The swap happens inside resetWith, so views see one reset around the new vectors and
    // selection.
    m_model->resetWith([&] {
        m_files = shares.entries;
        m_present = shares.present;
        // Pads missing present flags with false, so row() can index m_present for every file.
        m_present.resize(m_files.size(), false);
        if (forgetChecks)
            m_selection.clear();
        else
            m_selection.intersect(listed);
    });
    // The selection may have shrunk through the clear or the intersection.
    setSelectionCount(m_selection.size());
    applyEnabled(shares.enabled);
    emit listChanged();
}

void ShareFormModel::applyEnabled(bool enabled)
{
    // While the user's switching is on its way, the switch shows the user's choice.
    if (m_switching == 0 && enabled != m_shareEnabled) {
        m_shareEnabled = enabled;
        emit shareEnabledChanged();
    }
}

void ShareFormModel::addFiles(QList<QUrl> urls)
{
    // An empty drop sends no request.
    if (urls.isEmpty())
        return;
    std::vector<std::string> paths;
    // A URL that is not a local file would turn into an empty path, which
    // reads as the current folder: never share that by accident.
    for (const QUrl &url : urls)
        paths.push_back(url.isLocalFile() ? url.toLocalFile().toStdString() : std::string());
    // The answer replaces the list and forgets all checks.
    if (m_session)
        m_session->share(paths, this, [this](const SessionResult &, const Shares &shares) { apply(shares, true); });
}

void ShareFormModel::check(int index, bool checked)
{
    if (index < 0 || index >= int(m_files.size()))
        return;
    // Checks are kept by uid, so the index is first turned into that entry's id. An index out of
    // range was ignored above.
    const QString uid = fromUtf8(m_files[size_t(index)].uid);
    if (checked)
        m_selection.insert(uid);
    else
        m_selection.remove(uid);
    // Refreshes only this row, so its checked value is read again.
    m_model->update(index, 1);
    setSelectionCount(m_selection.size());
}

void ShareFormModel::checkAll(bool checked)
{
    m_selection.clear();
    if (checked) {
        for (const ShareFile &f : m_files)
            m_selection.insert(fromUtf8(f.uid));
    }
    setSelectionCount(m_selection.size());
    // Every row is refreshed, since any of them may have changed its checked value.
    m_model->update(0, int(m_files.size()));
}

void ShareFormModel::removeChecked()
{
    // With nothing checked, no dialog is shown. The No button has no callback, so declining
    // changes nothing.
    if (m_selection.isEmpty())
        return;
    showYesNoBox(MessageBoxContext::instance(), QString(), tr("IDS_CONFIRM_TO_REMOVE_SELECTIONS"),
                 MessageBoxContext::CallBack([this] { removeSelected(); }), MessageBoxContext::CallBack(),
                 MessageBoxContext::Question, MessageBoxContext::tr("Yes"), MessageBoxContext::tr("No"));
}

void ShareFormModel::removeSelected()
{
    std::vector<std::string> ids;
    // The ids are read when Yes is pressed, so checks changed while the dialog was open count.
    for (const QString &uid : qAsConst(m_selection))
        ids.push_back(uid.toStdString());
    if (ids.empty() || !m_session)
        return;
    m_session->unshare(ids, this, [this](const SessionResult &, const Shares &shares) { apply(shares, true); });
}
