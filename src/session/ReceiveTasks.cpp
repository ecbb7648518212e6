/*
 * Turns a task that files will arrive by into a receive task on disk. The save folder is checked
 * first. Then every status and save path the sender sent is reset, and the sender's endpoint
 * becomes the task's address. assignFreeSavePaths picks names below the folder, and only then is
 * the task written through TaskStore. A failure at any step returns before the store is touched.
 */
#include "ReceiveTasks.h"

#include "store/SavePaths.h"
#include "store/TaskStore.h"

#include <QDir>
#include <QFileInfo>

SessionResult checkSaveFolder(const std::string &folder)
{
    // An empty name is refused without asking the disk.
    if (folder.empty() || !QFileInfo(QString::fromStdString(folder)).isDir())
        return SessionResult::failed(SessionError::NoSuchFolder, "The folder " + folder + " does not exist.");
    return SessionResult();
}

SessionResult storeReceiveTask(const std::string &dataFolder, TransferTask &task, std::vector<TransferFile> &files,
                               const std::string &saveFolder, const PeerEndpoint &from)
{
    const SessionResult checked = checkSaveFolder(saveFolder);
    if (!checked.ok())
        return checked;
    const QString folder = QString::fromStdString(saveFolder);
    // Each file starts from nothing, whatever the sender wrote.
    task.status = TransferTaskStatus();
    for (TransferFile &f : files) {
        f.save_path.clear();
        f.status = TransferFileStatus();
    }
    task.from_me = 0;
    task.ip = from.host;
    task.port = from.port;
    task.pwd = from.pwd;
    task.root = QDir(folder).absolutePath().toStdString();
    std::string error;
    // Nothing already in the folder is taken over: taken names get free numbered ones.
    if (!assignFreeSavePaths(task.root, files, &error))
        return SessionResult::failed(SessionError::UnsafeNames, error);
    TaskStore store = TaskStore::in(dataFolder, false);
    if (!store.createTask(task, files))
        return SessionResult::failed(SessionError::StoreFailed, store.lastError());
    return SessionResult();
}
