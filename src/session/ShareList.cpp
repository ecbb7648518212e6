#include "ShareList.h"

#include "server/FileWork.h"
#include "store/ShareFilesDb.h"

#include <QFileInfo>
#include <QString>

namespace ShareList {

bool enabled()
{
    return ShareFilesDb::instance().isEnabled();
}

void setEnabled(bool enabled)
{
    ShareFilesDb::instance().setEnabled(enabled);
}

std::vector<ShareFile> entries()
{
    std::vector<ShareFile> files;
    ShareFilesDb::instance().listFiles(ShareFilesDb::All, &files);
    return files;
}

int add(const std::vector<std::string> &paths)
{
    ShareFilesDb &store = ShareFilesDb::instance();
    int added = 0;
    for (const std::string &path : paths) {
        if (path.empty())
            continue;
        const QFileInfo info(QString::fromStdString(path));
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

void remove(const std::vector<std::string> &ids)
{
    ShareFilesDb &store = ShareFilesDb::instance();
    for (const std::string &id : ids)
        store.removeFile(id);
}

} // namespace ShareList
