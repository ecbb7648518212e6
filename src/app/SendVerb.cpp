/*
 * Offers local files and folders to one device and serves them until the task ends or the receiver
 * declines. take() parses the address and checks that each path exists; run() connects, then sends
 * the offer with cleaned absolute paths from the connect callback. The receiver's answer comes as
 * an offerAnswered signal, which may arrive before or after the offer callback records the task
 * key. A refusal is therefore matched against sent or kept in declined until the key is known.
 */
#include "SendVerb.h"

#include "VerbRun.h"

#include <QDir>
#include <QFileInfo>

#include <map>

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

} // namespace

QString SendVerb::synopsis() const
{
    return QStringLiteral("HOST[:PORT] PATH... [--password PWD]");
}

QString SendVerb::description() const
{
    return QStringLiteral("Offer PATHs (files and folders) to the device and serve them until it has every file "
                          "or declines.");
}

void SendVerb::describe(QCommandLineParser &parser)
{
    parser.addPositionalArgument(QStringLiteral("HOST[:PORT]"), QStringLiteral("The receiving device."));
    parser.addPositionalArgument(QStringLiteral("PATH"), QStringLiteral("Files and folders to send."),
                                 QStringLiteral("PATH..."));
    parser.addOption(
        {QStringLiteral("password"), QStringLiteral("The receiving device's password."), QStringLiteral("PWD")});
}

// Splits at the last colon: "box:8080" gives box and 8080, "box" keeps kDefaultPort, "box:" and
// "box:0" fail on the port, and ":80" fails for an empty host. The outputs are written even when
// false is returned.
bool SendVerb::parseHost(const QString &text, QString *host, int *port)
{
    const int colon = text.lastIndexOf(':');
    *host = colon < 0 ? text : text.left(colon);
    *port = kDefaultPort;
    if (colon >= 0) {
        bool ok = false;
        *port = text.mid(colon + 1).toInt(&ok);
        if (!ok || *port < 1 || *port > 65535)
            return false;
    }
    return !host->isEmpty();
}

bool SendVerb::take(const QCommandLineParser &parser, QString *error)
{
    QStringList args = parser.positionalArguments();
    // The first positional argument is the address and the rest are paths, so at least two are
    // needed.
    if (args.size() < 2) {
        *error = QStringLiteral("send needs HOST[:PORT] and at least one PATH");
        return false;
    }
    if (!parseHost(args.takeFirst(), &m_host, &m_port)) {
        *error = QStringLiteral("not a device address: HOST or HOST:PORT with a port from 1 to 65535");
        return false;
    }
    // Paths are checked when the command is parsed, before any connection is tried.
    for (const QString &path : args) {
        if (!QFileInfo::exists(path)) {
            *error = QStringLiteral("no such file or folder: %1").arg(path);
            return false;
        }
    }
    m_paths = args;
    m_password = parser.value(QStringLiteral("password"));
    return true;
}

int SendVerb::run()
{
    TransferSession session;
    VerbRun run(session);
    run.setInterruptCode(ExitFailed);
    std::vector<std::string> paths;
    for (const QString &path : m_paths)
        paths.push_back(QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toStdString());
    TaskKey sent;

    // Before the offer every failure means the device could not be reached
    // (or would not take the task); after it, a refusal is the receiver's answer.
    const auto failed = [&run](const SessionResult &why) { run.fail(why, ExitUsage); };
    // The answer may come before the offer's own reply is handled: kept until then.
    std::map<std::string, QString> declined;
    // Ends the run with ExitFailed and names the device that refused.
    const auto refused = [&run](const QString &name) {
        run.error(QStringLiteral("The device (%1) refused to receive the file.").arg(name));
        run.finish(ExitFailed);
    };
    QObject::connect(&session, &TransferSession::offerAnswered, &run,
                     [&](const TaskKey &key, bool accepted, const QString &name) {
                         // An accepted offer needs nothing here; the task's end is awaited through
                         // finishWhenEnded.
                         if (accepted)
                             return;
                         if (key == sent)
                             refused(name);
                         else
                             declined[key.tid] = name;
                     });
    const auto offered = [&](const SessionResult &result, const TaskKey &key) {
        if (!result.ok()) {
            failed(result);
            return;
        }
        // The key is recorded so that a later refusal signal can be matched to this task.
        sent = key;
        run.printer().line(QStringLiteral("offered %1 to %2:%3; task %4")
                               .arg(QString::number(m_paths.size()) + QStringLiteral(" paths"), m_host,
                                    QString::number(m_port), fromUtf8(key.tid)));
        // A refusal that came before this callback is found here and ends the run at once, instead
        // of waiting for the task.
        const auto early = declined.find(key.tid);
        if (early != declined.end())
            refused(early->second);
        else
            run.finishWhenEnded(key);
    };
    const auto connected = [&](const SessionResult &result, const Device &device) {
        if (!result.ok()) {
            failed(result);
            return;
        }
        const SessionResult asked = session.offer(device, paths, &run, offered);
        if (!asked.ok())
            failed(asked);
    };
    run.startServices();
    const SessionResult asked =
        session.connectTo(m_host.toStdString(), m_port, m_password.toStdString(), &run, connected);
    // A connect request refused outright ends with ExitUsage, the same code as every other failure
    // before the offer.
    if (!asked.ok())
        failed(asked);
    return run.exec();
}
