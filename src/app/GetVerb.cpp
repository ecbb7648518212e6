/*
 * Downloads shared entries from one device into a local folder as a command-line verb. take()
 * checks the arguments and stores host, port, folder, password and the optional id list. run()
 * chains asynchronous session calls: connecting leads to browsing the device's shared list, which
 * leads to downloading the chosen entries, each step started from the previous step's callback. A
 * request's immediate result and its callback result go to the same failure path with the same
 * code, and run.exec() waits for the outcome and returns the exit code.
 */
#include "GetVerb.h"

#include "SendVerb.h"
#include "VerbRun.h"

#include <QDir>
#include <QFileInfo>

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

} // namespace

QString GetVerb::synopsis() const
{
    return QStringLiteral("HOST[:PORT] --to DIR [--password PWD] [--ids ID,...]");
}

QString GetVerb::description() const
{
    return QStringLiteral("Download every entry the device shares, or the given ones, into DIR.");
}

void GetVerb::describe(QCommandLineParser &parser)
{
    parser.addPositionalArgument(QStringLiteral("HOST[:PORT]"), QStringLiteral("The sharing device."));
    parser.addOption(
        {QStringLiteral("to"), QStringLiteral("Save the files in DIR (created when missing)."), QStringLiteral("DIR")});
    parser.addOption(
        {QStringLiteral("password"), QStringLiteral("The sharing device's password."), QStringLiteral("PWD")});
    parser.addOption({QStringLiteral("ids"), QStringLiteral("Only these shared entries (comma-separated ids)."),
                      QStringLiteral("ID,...")});
}

// It rejects any count of positional arguments other than one, a bad address or a missing --to
// before it looks at --ids; the address check is the one the send verb uses.
bool GetVerb::take(const QCommandLineParser &parser, QString *error)
{
    const QStringList args = parser.positionalArguments();
    if (args.size() != 1) {
        *error = QStringLiteral("get needs one HOST[:PORT]");
        return false;
    }
    if (!SendVerb::parseHost(args.first(), &m_host, &m_port)) {
        *error = QStringLiteral("not a device address: HOST or HOST:PORT with a port from 1 to 65535");
        return false;
    }
    m_folder = parser.value(QStringLiteral("to"));
    if (m_folder.isEmpty()) {
        *error = QStringLiteral("get needs --to DIR");
        return false;
    }
    m_password = parser.value(QStringLiteral("password"));
    // --ids is split on commas with empty parts dropped, so "a,,b" gives a and b, while "," alone
    // leaves no id and is refused.
    if (parser.isSet(QStringLiteral("ids"))) {
        m_ids = parser.value(QStringLiteral("ids")).split(',', Qt::SkipEmptyParts);
        if (m_ids.isEmpty()) {
            *error = QStringLiteral("--ids needs at least one id");
            return false;
        }
    }
    return true;
}

int GetVerb::run()
{
    // The folder is made absolute first, so the path that is printed and handed to the download is
    // the full one whatever form --to took.
    const QString folder = QDir(m_folder).absolutePath();
    // mkpath also returns true when the folder already exists; the isDir check turns away a path
    // that exists as something other than a folder.
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        std::fprintf(stderr, "lanferry: cannot create the folder %s\n", folder.toUtf8().constData());
        return ExitFailed;
    }
    TransferSession session;
    VerbRun run(session);
    run.setInterruptCode(ExitFailed);

    // Before the device answered: it could not be reached (2); after: it
    // refused the list or the download (1).
    const auto failed = [&run](const SessionResult &why, int code) { run.fail(why, code); };
    // This runs once the download request is answered: a refusal fails the run, otherwise the run
    // is told to end with the task named by key.
    const auto downloading = [&](const SessionResult &result, const TaskKey &key) {
        if (!result.ok())
            failed(result, ExitFailed);
        else
            run.finishWhenEnded(key);
    };
    // The connect callback fills this in and the browse callback, which runs later, reads it; both
    // lambdas capture it by reference, so it must outlive them.
    Device device;
    const auto browsed = [&](const SessionResult &result, const std::vector<ShareFile> &entries) {
        if (!result.ok()) {
            failed(result, ExitFailed);
            return;
        }
        // missing starts as every requested id and loses each id the device lists; chosen takes
        // every entry when no ids were given. With ids a,x and entries a,b, chosen is a and
        // missing is x.
        QStringList missing = m_ids;
        std::vector<std::string> chosen;
        for (const ShareFile &entry : entries) {
            const QString uid = fromUtf8(entry.uid);
            missing.removeAll(uid);
            if (m_ids.isEmpty() || m_ids.contains(uid))
                chosen.push_back(entry.uid);
        }
        // Unknown ids are checked before emptiness, so asking for ids from a device that shares
        // nothing ends with ExitUsage, not ExitFailed.
        if (!missing.isEmpty()) {
            run.error(QStringLiteral("the device shares no entry %1").arg(missing.join(QStringLiteral(", "))));
            run.finish(ExitUsage);
            return;
        }
        if (entries.empty()) {
            run.error(QStringLiteral("the device shares nothing"));
            run.finish(ExitFailed);
            return;
        }
        run.printer().line(QStringLiteral("downloading %1 entries into %2")
                               .arg(QString::number(m_ids.isEmpty() ? int(entries.size()) : m_ids.size()), folder));
        const SessionResult asked = session.download(device, chosen, folder.toStdString(), &run, downloading);
        if (!asked.ok())
            failed(asked, ExitFailed);
    };
    const auto connected = [&](const SessionResult &result, const Device &found) {
        if (!result.ok()) {
            failed(result, ExitUsage);
            return;
        }
        device = found;
        const SessionResult asked = session.browse(device, &run, browsed);
        if (!asked.ok())
            failed(asked, ExitFailed);
    };
    run.startServices();
    const SessionResult asked =
        session.connectTo(m_host.toStdString(), m_port, m_password.toStdString(), &run, connected);
    // A connect request refused outright gets the same code as a failed connection reported
    // through its callback.
    if (!asked.ok())
        failed(asked, ExitUsage);
    return run.exec();
}
