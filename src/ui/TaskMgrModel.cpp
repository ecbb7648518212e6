/*
 * Feeds a tree model of transfer tasks, each with its files as child rows, from the session's task
 * engine. m_order holds the task keys sorted newest first, and root child i shows m_order[i]. Each
 * change to m_order is made together with the same insert or remove on the tree, and taskNode and
 * taskPosition rely on that. Rows are built on demand by taskRow and fileRow from the engine's
 * current state, so the session's change signals only name which nodes to re-read. User actions go
 * to the session, stopping and removing behind a Yes/No dialog, and check marks are a set of task
 * keys pruned on reset and removal.
 */
#include "TaskMgrModel.h"

#include "AppSession.h"
#include "AppSingleton.h"
#include "MessageBoxContext.h"
#include "UiMetaTypes.h"

#include "session/TransferSession.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace {

constexpr const char *kGenericThumb = "qrc:/res/icon_file.png";
constexpr const char *kFolderThumb = "qrc:/res/icon_folder.png";

QString fromUtf8(const std::string &text)
{
    // Decodes the bytes as UTF-8 with an explicit length, so embedded zero bytes are kept.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

bool isImage(const std::string &mime)
{
    // rfind from position 0 matches only a prefix: "image/png" matches, "x/image/" does not.
    return mime.rfind("image/", 0) == 0;
}

} // namespace

TaskMgrModel::TaskMgrModel(QObject *parent, TransferSession *session)
    : QObject(parent), m_model(new MyTreeItemModel(this)), m_session(session ? session : appSession())
{
    registerUiMetaTypes();
    // Tree rows are built on demand from a path of row numbers; see rowData.
    m_model->pathDataFn = [this](const QList<int> &path) { return rowData(path); };
    // Without a session the model stays empty and nothing is connected.
    if (!m_session)
        return;
    TransferSession *s = m_session;
    connect(s, &TransferSession::tasksReset, this, &TaskMgrModel::onTasksReset);
    connect(s, &TransferSession::taskAdded, this, &TaskMgrModel::onTaskAdded);
    connect(s, &TransferSession::taskRemoved, this, &TaskMgrModel::onTaskRemoved);
    connect(s, &TransferSession::filesLoaded, this, &TaskMgrModel::onFilesLoaded);
    connect(s, &TransferSession::taskChanged, this, &TaskMgrModel::onTaskChanged);
    connect(s, &TransferSession::fileChanged, this, &TaskMgrModel::onFileChanged);
    connect(s, &TransferSession::filesChanged, this, &TaskMgrModel::onFilesChanged);
    // What the session listed before this model was made.
    onTasksReset();
}

TaskMgrModel::~TaskMgrModel()
{
    // Undoes this object's registration with AppSingleton.
    AppSingleton<TaskMgrModel>::release(this);
}

TaskMgrModel *TaskMgrModel::instance()
{
    return AppSingleton<TaskMgrModel>::instance();
}

const TaskEngine &TaskMgrModel::engine() const
{
    // Requires a session.
    return m_session->engine();
}

void TaskMgrModel::onTasksReset()
{
    // Rebuilt from the engine's entries, then sorted, and the tree is rebuilt from it in full.
    m_order.clear();
    if (m_session) {
        for (const auto &item : m_session->engine().entries())
            m_order.push_back(item.first);
    }
    // Drops checks on tasks the engine no longer lists. With no session, every check goes.
    for (auto it = m_checked.begin(); it != m_checked.end();)
        it = m_session && m_session->engine().entry(*it) ? std::next(it) : m_checked.erase(it);
    sortOrder();
    tasksUpdateReset();
    updateTaskSelectionsCount();
}

QString TaskMgrModel::sizeText(int64_t n)
{
    constexpr int64_t K = 1024, M = K * K, G = M * K;
    // Binary units with inclusive bounds: 1024 gives "1024B", 1025 gives "1kB", and sizes up to 1
    // GiB show whole megabytes.
    if (n <= K)
        return QString::asprintf("%lld%s", static_cast<long long>(n), "B");
    if (n <= M)
        return QString::asprintf("%lld%s", static_cast<long long>(n / K), "kB");
    if (n <= G)
        return QString::asprintf("%lld%s", static_cast<long long>(n / M), "M");
    // Above a gibibyte, two decimals are shown. 1.5 GiB leaves rest = 536870912, which is above G
    // / 100, so rest * 100 / G = 50 and the text is "1.50G".
    const int64_t whole = n / G, rest = n % G;
    // Below a hundredth the fraction is not worth showing.
    if (rest > G / 100)
        return QString::asprintf("%lld.%02lld%s", static_cast<long long>(whole), static_cast<long long>(rest * 100 / G),
                                 "G");
    return QString::asprintf("%lld%s", static_cast<long long>(whole), "G");
}

QString TaskMgrModel::bytesText(int64_t n)
{
    // A tenth is shown for megabytes and up, while there are fewer than a hundred.
    int64_t unit = 1;
    // Finds the SI unit that leaves fewer than 1000 whole units, up to tera. 1234567 stops at unit
    // = 1000000 with n / unit = 1, so precision is 1. 150000000 gives 150 units and no decimal.
    while (n / unit >= 1000 && unit < int64_t(1000) * 1000 * 1000 * 1000)
        unit *= 1000;
    const int precision = unit >= 1000 * 1000 && n / unit < 100 ? 1 : 0;
    return QLocale().formattedDataSize(n, precision, QLocale::DataSizeSIFormat);
}

QString TaskMgrModel::durationText(int64_t seconds)
{
    if (seconds < 60)
        return tr("%1 s").arg(seconds);
    // Minutes are rounded to the nearest: 150 s gives (150 + 30) / 60 = 3 min.
    if (seconds < 3600)
        return tr("%1 min").arg((seconds + 30) / 60);
    // Rounded the same way, then split. 3725 s gives 62 minutes, "1 h 02 min", with the minutes
    // padded to two digits.
    const int64_t minutes = (seconds + 30) / 60;
    return tr("%1 h %2 min").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString TaskMgrModel::figuresText(const TaskProgress &p)
{
    QStringList parts;
    if (p.endedAt > 0)
        parts << tr("Ended %1")
                     .arg(QDateTime::fromSecsSinceEpoch(p.endedAt).toString(QStringLiteral("yyyy-MM-dd hh:mm")));
    // Shows "done of total" while the total is known and the task has not ended complete. Once it
    // has ended with everything done, only the total is shown; with no total, only the bytes done,
    // if any.
    if (p.bytesTotal >= 0 && !(p.endedAt > 0 && p.bytesDone >= p.bytesTotal))
        parts << tr("%1 of %2").arg(bytesText(p.bytesDone), bytesText(p.bytesTotal));
    else if (p.bytesTotal >= 0)
        parts << bytesText(p.bytesTotal);
    else if (p.bytesDone > 0)
        parts << bytesText(p.bytesDone);
    // Speed and time left appear only while running, and only when positive.
    if (p.running && p.bytesPerSecond > 0)
        parts << tr("%1/s").arg(bytesText(static_cast<int64_t>(p.bytesPerSecond)));
    if (p.running && p.secondsLeft > 0)
        parts << tr("%1 left").arg(durationText(p.secondsLeft));
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString TaskMgrModel::errorText(bool remote, int status, const std::string &error)
{
    // A non-negative status is no error, so the text is empty.
    if (status >= 0)
        return QString();
    return remote ? QStringLiteral("Error in the other device. ") + fromUtf8(error) : fromUtf8(error);
}

QString TaskMgrModel::checkNote(bool fromMe, const TransferFileStatus &status)
{
    // Notes are for received files only; the sending side gets none.
    if (fromMe)
        return QString();
    QStringList notes;
    if (status.refetched > 0)
        notes << tr("Changed on the sending device; fetched again.");
    // Unverified is mentioned only once some bytes have arrived.
    if (status.unverified && status.offset > 0)
        notes << tr("Unverified: the sending device sent no checksums.");
    return notes.join(QLatin1Char(' '));
}

QVariantMap TaskMgrModel::rowData(const QList<int> &path) const
{
    // A path of one number names a task row, and two name a file row of that task. A longer path
    // or an out-of-range task gives an empty map.
    if (path.isEmpty() || path.size() > 2 || path[0] < 0 || path[0] >= tasksCount())
        return QVariantMap();
    const TaskKey &key = m_order[static_cast<size_t>(path[0])];
    return path.size() == 1 ? taskRow(key) : fileRow(key, path[1]);
}

QVariantMap TaskMgrModel::taskRow(const TaskKey &key) const
{
    const TaskEntry *e = m_session ? m_session->engine().entry(key) : nullptr;
    if (!e)
        return QVariantMap();
    const TransferTask &task = e->task;
    const TransferTaskStatus &s = task.status;
    // A task is finished when no file is left outstanding. Total 5 with 3 successes and 2 failures
    // is finished with status -1, all 5 succeeded gives 1, and anything else gives 0.
    const bool allFinal = s.total - s.successes - s.failed < 1;
    const int status = allFinal ? (s.failed < 1 ? 1 : -1) : 0;
    // The port is shown only when it differs from kDefaultPort.
    const QString address =
        task.port == kDefaultPort ? fromUtf8(task.ip) : QStringLiteral("%1:%2").arg(fromUtf8(task.ip)).arg(task.port);

    QVariantMap row;
    row["t"] = QStringLiteral("task");
    row["uid"] = fromUtf8(task.uid);
    row["name"] = QStringLiteral("%1 (%2)").arg(fromUtf8(task.remote_name), address);
    row["fromMe"] = key.fromMe;
    row["created"] = QDateTime::fromSecsSinceEpoch(task.created).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    // m_session is non-null here, since e was found through it.
    row["unverified"] = m_session->isUnverified(task.remote_uid);
    row["status"] = status;
    // An empty task counts as complete. The sum is widened to 64 bits before multiplying, so 3 of
    // 7 done gives 300 / 7 = 42.
    row["progress"] = s.total == 0 ? 100 : static_cast<int>(int64_t(s.successes + s.failed) * 100 / s.total);
    row["progressDesc"] = s.failed < 1
                              ? tr("Files: %1 / %2").arg(s.successes + s.failed).arg(s.total)
                              : tr("Files: %1 / %2, %3 failed").arg(s.successes + s.failed).arg(s.total).arg(s.failed);
    row["running"] = e->running();
    // Only received tasks can be started, and not while running or once all files succeeded. A
    // finished task with failures stays startable.
    row["startable"] = !key.fromMe && !e->running() && !(allFinal && s.failed < 1);
    row["checked"] = m_checked.count(key) > 0;
    row["error"] = errorText(s.remote, status, s.error);
    row["saveUrl"] = task.root.empty() ? QString() : QUrl::fromLocalFile(fromUtf8(task.root)).toString();
    row["figures"] = figuresText(m_session->progress(key));
    return row;
}

QVariantMap TaskMgrModel::fileRow(const TaskKey &key, int index) const
{
    const TaskEntry *e = m_session ? m_session->engine().entry(key) : nullptr;
    if (!e || index < 0 || index >= static_cast<int>(e->files.size()))
        return QVariantMap();
    const TransferFile &f = e->files[static_cast<size_t>(index)];
    // The file on this computer: the source for a sent task, the save path for a received one.
    const std::string &local = key.fromMe ? f.uri : f.save_path;
    const QString localPath = fromUtf8(local);
    const QString saveUrl = QUrl::fromLocalFile(localPath).toString();
    const bool folder = f.mime == kDirectoryMime;

    QVariantMap row;
    row["t"] = QStringLiteral("file");
    row["uid"] = fromUtf8(e->task.uid); // the task's: with row, names the file on the screen
    row["row"] = index;
    row["fromMe"] = key.fromMe;
    row["status"] = f.status.status;
    row["error"] = errorText(f.status.remote, f.status.status, f.status.error);
    row["offset"] = sizeText(f.status.offset);
    row["total"] = f.total == 0 ? QStringLiteral("-") : sizeText(f.total);
    row["name"] = fromUtf8(f.file_name);
    // A folder's progress is measured against the bytes of its listed files.
    const int64_t size = folder ? f.status.filesBytes : f.total;
    // An unknown or zero size shows 99. Otherwise the offset is capped at the size, so 150 of 100
    // bytes shows 100.
    row["progress"] = size <= 0 ? 99 : static_cast<int>(std::min<int64_t>(f.status.offset, size) * 100 / size);
    row["progressDesc"] = fromUtf8(f.status.desc);
    row["checkNote"] = checkNote(key.fromMe, f.status);
    // A file counts as running only while its status is 0 and its task runs.
    row["running"] = f.status.status == 0 && e->running();
    row["saveUrl"] = saveUrl;
    // The file's own image is the thumbnail only when a local path exists, the MIME type is an
    // image, and the engine lists the file in imagesOnDisk.
    row["thumb"] = folder                                                              ? QString(kFolderThumb)
                   : !local.empty() && isImage(f.mime) && e->imagesOnDisk.count(f.uid) ? saveUrl
                                                                                       : QString(kGenericThumb);
    // A folder's size is that of its files, as far as they are listed.
    row["folderDesc"] = folder && f.status.files >= 0 ? tr("%1 of %2 files \u00B7 %3")
                                                            .arg(f.status.filesDone)
                                                            .arg(f.status.files)
                                                            .arg(bytesText(f.status.filesBytes))
                                                      : QString();
    return row;
}

int TaskMgrModel::positionOf(const TaskKey &key) const
{
    const auto it = std::find(m_order.begin(), m_order.end(), key);
    // Index in m_order, or -1 when the key is not listed.
    return it == m_order.end() ? -1 : static_cast<int>(it - m_order.begin());
}

int TaskMgrModel::taskPosition(MyTreeItemModel::PNode node) const
{
    // Only a direct child of the root counts as a task. File nodes and nodes not in the model give
    // -1.
    if (!node || !m_model->contains(node) || node->parent != m_model->root().get())
        return -1;
    const int pos = m_model->root()->children.indexOf(node.get());
    return pos < tasksCount() ? pos : -1;
}

MyTreeItemModel::PNode TaskMgrModel::taskNode(const TaskKey &key) const
{
    const int pos = positionOf(key);
    const auto &children = m_model->root()->children;
    // Relies on root child i showing m_order[i], which each insert and remove here keeps.
    return pos < 0 || pos >= children.size() ? nullptr : children[pos];
}

void TaskMgrModel::sortOrder()
{
    // Newest created first; equal times fall back to key order, so every sort gives the same
    // order. Each key in m_order must have an engine entry.
    std::sort(m_order.begin(), m_order.end(), [this](const TaskKey &a, const TaskKey &b) {
        const TaskEngine &engine = m_session->engine();
        const int64_t ca = engine.entry(a)->task.created, cb = engine.entry(b)->task.created;
        if (ca != cb)
            return ca > cb;
        return a < b;
    });
}

// Each node captures its index, so its row is read from the engine when it is displayed.
void TaskMgrModel::addFileNodes(MyTreeItemModel::PNode parent, const TaskKey &key, int count,
                                const MyTreeItemModel::NodeFactory &factory)
{
    // File nodes never move: the row at a place shows the file at that place of the sorted list.
    for (int i = 0; i < count; ++i)
        factory([this, key, i] { return fileRow(key, i); }, parent);
}

void TaskMgrModel::tasksUpdateReset()
{
    // Every task node is made inside one reset call.
    m_model->reset([this](const MyTreeItemModel::NodeFactory &factory) {
        for (const TaskKey &key : m_order)
            addTaskNode(key, factory);
    });
}

void TaskMgrModel::addTaskNode(const TaskKey &key, const MyTreeItemModel::NodeFactory &factory)
{
    MyTreeItemModel::PNode node = factory([this, key] { return taskRow(key); }, nullptr);
    const TaskEntry *e = m_session ? m_session->engine().entry(key) : nullptr;
    // File nodes are added only when the files are already loaded; otherwise onFilesLoaded adds
    // them later.
    if (e && e->filesLoaded)
        addFileNodes(node, key, static_cast<int>(e->files.size()), factory);
}

void TaskMgrModel::onTaskAdded(const TaskKey &key)
{
    // Sorted with the new key in it, so pos is where it lands among the others.
    m_order.push_back(key);
    sortOrder();
    // Inserted in its place: the rows around it keep their state on the screen.
    const int pos = positionOf(key);
    m_model->insertNodes(m_model->root(), pos,
                         [this, key](const MyTreeItemModel::NodeFactory &factory) { addTaskNode(key, factory); });
}

void TaskMgrModel::onTaskRemoved(const TaskKey &key)
{
    // The position is taken before the key leaves m_order, so the tree loses the same row.
    const int pos = positionOf(key);
    if (pos < 0)
        return;
    m_order.erase(m_order.begin() + pos);
    m_model->removeNodes(m_model->root(), pos, 1);
    // A removed task's check goes with it, and the count follows.
    m_checked.erase(key);
    updateTaskSelectionsCount();
}

void TaskMgrModel::onFilesLoaded(const TaskKey &key, int count)
{
    MyTreeItemModel::PNode node = taskNode(key);
    // Ignored for a task that has no node or no files.
    if (!node || count <= 0)
        return;
    // The task node goes to insertNodes as the parent; addFileNodes passes no parent of its own.
    m_model->insertNodes(node, -1, [this, key, count](const MyTreeItemModel::NodeFactory &factory) {
        addFileNodes(nullptr, key, count, factory);
    });
}

void TaskMgrModel::onTaskChanged(const TaskKey &key)
{
    const int pos = positionOf(key);
    if (pos >= 0)
        m_model->updateNodes(m_model->root(), pos, 1);
}

void TaskMgrModel::onFileChanged(const TaskKey &key, int index)
{
    if (MyTreeItemModel::PNode node = taskNode(key))
        m_model->updateNodes(node, index, 1);
}

void TaskMgrModel::onFilesChanged(const TaskKey &key)
{
    // Every file row of the task is read again.
    if (MyTreeItemModel::PNode node = taskNode(key))
        m_model->updateNodes(node, 0, node->children.size());
}

void TaskMgrModel::loadTaskFiles(QString tid, bool isFromMe)
{
    if (m_session)
        m_session->loadFiles(TaskKey{tid.toStdString(), isFromMe});
}

void TaskMgrModel::refreshTask(QString tid, bool isFromMe)
{
    if (m_session)
        m_session->refresh(TaskKey{tid.toStdString(), isFromMe});
}

void TaskMgrModel::startTask(QString tid, bool isFromMe)
{
    if (m_session)
        m_session->resume(TaskKey{tid.toStdString(), isFromMe});
}

void TaskMgrModel::stopTask(QString tid, bool isFromMe)
{
    if (m_session)
        m_session->pause(TaskKey{tid.toStdString(), isFromMe});
}

void TaskMgrModel::confirm(const QString &text, std::function<void()> action)
{
    // No callback for No, so declining does nothing.
    showYesNoBox(MessageBoxContext::instance(), QString(), text, MessageBoxContext::CallBack(std::move(action)), {},
                 MessageBoxContext::Question, QCoreApplication::translate("MessageBoxContext", "Yes"),
                 QCoreApplication::translate("MessageBoxContext", "No"));
}

void TaskMgrModel::stopTask(MyTreeItemModel::PNode node)
{
    const int pos = taskPosition(node);
    if (pos < 0)
        return;
    // Copied, not referenced: the dialog's action runs later, when m_order may have changed.
    const TaskKey key = m_order[static_cast<size_t>(pos)];
    confirm(tr("IDS_CONFIRM_STOP_TASK"), [this, key] {
        if (m_session)
            m_session->pause(key);
    });
}

void TaskMgrModel::removeTask(MyTreeItemModel::PNode node)
{
    const int pos = taskPosition(node);
    if (pos < 0 || !m_session)
        return;
    const TaskKey key = m_order[static_cast<size_t>(pos)];
    // The confirmation text depends on whether the task is running now.
    const bool running = m_session->engine().entry(key)->running();
    const QString text = running ? tr("IDS_CONFIRM_REMOVE_RUNNING_TASK") : tr("IDS_CONFIRM_REMOVE_THIS_TASK");
    confirm(text, [this, key] {
        // Checked again on Yes, since the task may have gone while the dialog was open.
        if (!m_session || !m_session->engine().entry(key))
            return;
        m_session->remove({key}, this, [](const SessionResult &removed, int) {
            // Only a failed removal is reported, with the session's text in an error box.
            if (!removed.ok())
                showOkBox(MessageBoxContext::instance(), QString(), fromUtf8(removed.text), {},
                          MessageBoxContext::Error, QCoreApplication::translate("MessageBoxContext", "OK"));
        });
    });
}

void TaskMgrModel::removeChecked()
{
    confirm(tr("IDS_CONFIRM_REMOVE_SELECTED_TASKS_PLEASE_NOT_RUNNING_TASKS"), [this] {
        // Collected in display order when Yes is pressed.
        std::vector<TaskKey> keys;
        for (const TaskKey &key : m_order) {
            if (m_checked.count(key))
                keys.push_back(key);
        }
        // The loading flag stays set while removal runs and is cleared in the answer. With nothing
        // to remove, it drops back at once.
        setLoading(1);
        if (keys.empty() || !m_session) {
            setLoading(0);
            updateTaskSelectionsCount();
            return;
        }
        m_session->remove(keys, this, [this](const SessionResult &, int) {
            setLoading(0);
            // Removed tasks lose their checks through onTaskRemoved; this refreshes the count
            // either way.
            updateTaskSelectionsCount();
        });
    });
}

void TaskMgrModel::checkTask(MyTreeItemModel::PNode node, bool checked)
{
    const int pos = taskPosition(node);
    if (pos < 0)
        return;
    const TaskKey &key = m_order[static_cast<size_t>(pos)];
    if (checked)
        m_checked.insert(key);
    else
        m_checked.erase(key);
    updateTaskSelectionsCount();
    // Refreshes the task's row, so its checked value is read again.
    m_model->updateNodes(m_model->root(), pos, 1);
}

void TaskMgrModel::checkAll(bool checked)
{
    m_checked.clear();
    // Every listed task is checked.
    if (checked)
        m_checked.insert(m_order.begin(), m_order.end());
    updateTaskSelectionsCount();
    // Only task rows are refreshed; file rows carry no check.
    m_model->updateNodes(m_model->root(), 0, tasksCount());
}

void TaskMgrModel::updateTaskSelectionsCount()
{
    const int count = static_cast<int>(m_checked.size());
    // Signals only on a real change.
    if (count == m_selectionsCount)
        return;
    m_selectionsCount = count;
    emit selectionsCountChanged();
}

void TaskMgrModel::setLoading(int loading)
{
    if (loading == m_isLoading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}
