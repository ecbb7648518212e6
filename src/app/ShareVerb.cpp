/*
 * Edits and prints the share list kept in ShareFilesDb through ShareList. Adding paths also
 * switches sharing on, --off switches it off, and --list prints the switch and every entry. take()
 * picks exactly one mode and checks the paths, and run() does the work without opening a network
 * session, returning ExitOk from every branch.
 */
#include "ShareVerb.h"

#include "TerminalText.h"

#include "session/ShareList.h"
#include "store/ShareFilesDb.h"

#include <QFileInfo>

#include <cstdio>

QString ShareVerb::synopsis() const
{
    return QStringLiteral("PATH... | --off | --list");
}

QString ShareVerb::description() const
{
    return QStringLiteral("Add PATHs to the share list (paths already listed are skipped) and switch sharing on; "
                          "--off switches it off; --list prints the switch and the entries.");
}

void ShareVerb::describe(QCommandLineParser &parser)
{
    parser.addPositionalArgument(QStringLiteral("PATH"), QStringLiteral("A file or folder to share."),
                                 QStringLiteral("[PATH...]"));
    parser.addOption({QStringLiteral("off"), QStringLiteral("Switch sharing off (the list stays).")});
    parser.addOption({QStringLiteral("list"), QStringLiteral("Print the switch and the shared entries.")});
}

bool ShareVerb::take(const QCommandLineParser &parser, QString *error)
{
    m_paths = parser.positionalArguments();
    const bool off = parser.isSet(QStringLiteral("off"));
    const bool list = parser.isSet(QStringLiteral("list"));
    // Exactly one mode must be chosen, so --off together with paths, or neither paths nor an
    // option, is refused.
    if (int(off) + int(list) + int(!m_paths.isEmpty()) != 1) {
        *error = QStringLiteral("share needs PATHs, --off or --list (one of them)");
        return false;
    }
    m_mode = off ? Mode::Off : list ? Mode::List : Mode::Add;
    for (const QString &path : m_paths) {
        if (!QFileInfo::exists(path)) {
            *error = QStringLiteral("no such file or folder: %1").arg(path);
            return false;
        }
    }
    return true;
}

int ShareVerb::run()
{
    ShareFilesDb &shares = ShareFilesDb::instance();
    switch (m_mode) {
    case Mode::Add: {
        std::vector<std::string> paths;
        for (const QString &path : m_paths)
            paths.push_back(QFileInfo(path).absoluteFilePath().toStdString());
        // The printed total counts every entry after the add, not only the new ones.
        const int added = ShareList::add(shares, paths);
        ShareList::setEnabled(shares, true);
        std::printf("sharing on; %d added, %d entries\n", added, int(ShareList::entries(shares).size()));
        return ExitOk;
    }
    case Mode::Off:
        ShareList::setEnabled(shares, false);
        std::printf("sharing off\n");
        return ExitOk;
    // --list leaves the switch untouched and falls through to the printing below.
    case Mode::List:
        break;
    }
    std::printf("sharing %s\n", ShareList::enabled(shares) ? "on" : "off");
    // The kind column pads "file" to the width of "folder" so the uris line up.
    for (const ShareFile &f : ShareList::entries(shares)) {
        // A file's name may hold anything, control characters included.
        std::printf("%s  %s  %s\n", TerminalText::utf8(QString::fromStdString(f.uid)).constData(),
                    f.folder ? "folder" : "file  ", TerminalText::utf8(QString::fromStdString(f.uri)).constData());
    }
    return ExitOk;
}
