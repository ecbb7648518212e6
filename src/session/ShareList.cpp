/*
 * Thin functions over a ShareFilesDb for the share screen and the command line; each call goes
 * straight to the store, and only add decides anything: which paths are new, and what mime type
 * and thumbnail each one gets.
 */
#include "ShareList.h"

#include "server/FileWork.h"
#include "store/ShareFilesDb.h"

#include <QFileInfo>
#include <QString>

namespace ShareList {

bool enabled(ShareFilesDb &store)
{
    return store.isEnabled();
}

void setEnabled(ShareFilesDb &store, bool enabled)
{
    store.setEnabled(enabled);
}

std::vector<ShareFile> entries(ShareFilesDb &store)
{
    std::vector<ShareFile> files;
    store.listFiles(ShareFilesDb::All, &files);
    return files;
}

int add(ShareFilesDb &store, const std::vector<std::string> &paths)
{
    int added = 0;
    for (const std::string &path : paths) {
        if (path.empty())
            continue;
        const QFileInfo info(QString::fromStdString(path));
        // Paths are compared in absolute form, so one file named relatively and absolutely is
        // shared once, and a path already shared adds nothing to the count.
        const std::string uri = info.absoluteFilePath().toStdString();
        if (store.hasUri(uri))
            continue;
        const std::string mime = mimeForSuffix(info.suffix().toStdString());
        const std::string thumb = isImageMime(mime) ? uri : std::string();
        store.addFile(newShareFile(info.fileName().toStdString(), uri, mime, thumb, info.isDir()));
        ++added;
    }
    return added;
}

void remove(ShareFilesDb &store, const std::vector<std::string> &ids)
{
    for (const std::string &id : ids)
        store.removeFile(id);
}

} // namespace ShareList
