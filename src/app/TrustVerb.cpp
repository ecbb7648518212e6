/*
 * Runs the trust command of the command line: take() checks the action and its arguments, and
 * run() starts a local TransferSession, makes one list, trust or forget request, and waits in a
 * QEventLoop that the request's callback quits. Results go to standard output and errors to
 * standard error, each through TerminalText, so names and texts from other devices cannot drive
 * the terminal. The exit code is set inside the callback, through a reference, and returned once
 * the loop ends.
 */
#include "TrustVerb.h"

#include "TerminalText.h"

#include "core/DeviceKey.h"
#include "session/TransferSession.h"

#include <QDateTime>
#include <QEventLoop>

#include <cstdio>

namespace {

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

void printError(const QString &text)
{
    std::fprintf(stderr, "lanferry: %s\n", TerminalText::utf8(text).constData());
}

} // namespace

QString TrustVerb::description() const
{
    return QStringLiteral(
        "List the devices met, with the key each showed first and is held to; trust one (add), so that with "
        "--auto-accept its offers land in DIR without asking while it shows that key; stop trusting one (remove); "
        "or forget one (by name or uid) so that the next key it shows is taken.");
}

void TrustVerb::describe(QCommandLineParser &parser)
{
    parser.addPositionalArgument(QStringLiteral("action"),
                                 QStringLiteral("list, add NAME, remove NAME or forget NAME."));
    parser.addOption({QStringLiteral("auto-accept"),
                      QStringLiteral("With add: accept the device's offers into DIR without asking."),
                      QStringLiteral("DIR")});
}

bool TrustVerb::take(const QCommandLineParser &parser, QString *error)
{
    const QStringList args = parser.positionalArguments();
    m_action = args.value(0);
    m_autoAccept = parser.value(QStringLiteral("auto-accept"));
    // The option is checked before the action itself, so trust list --auto-accept DIR is told what
    // is wrong with the option rather than shown the synopsis.
    if (!m_autoAccept.isEmpty() && m_action != QLatin1String("add")) {
        *error = QStringLiteral("--auto-accept goes with trust add");
        return false;
    }
    if (m_action == QLatin1String("list") && args.size() == 1)
        return true;
    const QStringList named{QStringLiteral("add"), QStringLiteral("remove"), QStringLiteral("forget")};
    // list must stand alone, and each named action needs exactly one non-empty name; anything
    // else, including no action at all, gets the usage error below.
    if (named.contains(m_action) && args.size() == 2 && !args[1].isEmpty()) {
        m_device = args[1];
        return true;
    }
    *error = QStringLiteral("trust takes list, add NAME [--auto-accept DIR], remove NAME or forget NAME");
    return false;
}

int TrustVerb::run()
{
    // The session lives only for this command; the callbacks capture loop and code by reference,
    // which stay valid because run() waits in loop.exec() until one of them quits it.
    TransferSession session;
    QEventLoop loop;
    int code = ExitOk;
    if (m_action == QLatin1String("list")) {
        session.knownDevices(&loop, [&](const SessionResult &result, const std::vector<KnownDevice> &devices) {
            // A failed listing still prints whatever devices came with it, and ends with
            // ExitFailed.
            if (!result.ok()) {
                printError(fromUtf8(result.text));
                code = ExitFailed;
            }
            for (const KnownDevice &d : devices) {
                // A device with no name shows as (no name); times come from milliseconds since the
                // epoch, printed in local time as yyyy-MM-dd hh:mm.
                QString line = fromUtf8(d.name.empty() ? std::string("(no name)") : d.name) + QStringLiteral("  ") +
                               fromUtf8(d.uid) + QStringLiteral("  ") + fromUtf8(groupedFingerprint(d.fingerprint)) +
                               QStringLiteral("  since ") +
                               QDateTime::fromMSecsSinceEpoch(d.since).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
                // The address with its port, the trust time, the auto-accept folder and the
                // unverified mark each appear only when they apply; unverified means mutual is
                // false.
                if (!d.address.empty())
                    line += QStringLiteral("  at %1:%2").arg(fromUtf8(d.address)).arg(d.port);
                if (d.trusted)
                    line += QStringLiteral("  trusted since ") +
                            QDateTime::fromMSecsSinceEpoch(d.trustedSince).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
                if (!d.autoAcceptFolder.empty())
                    line += QStringLiteral("  accepts into ") + fromUtf8(d.autoAcceptFolder);
                if (!d.mutual)
                    line += QStringLiteral("  unverified");
                std::printf("%s\n", TerminalText::utf8(line).constData());
            }
            loop.quit();
        });
    } else if (m_action != QLatin1String("forget")) {
        // add and remove share trustDevice; add is false for remove, and the same flag picks the
        // message printed below.
        const bool add = m_action == QLatin1String("add");
        const SessionResult asked = session.trustDevice(
            m_device.toStdString(), add, m_autoAccept.toStdString(), &loop,
            [&, add](const SessionResult &result, const KnownDevice &d) {
                if (!result.ok()) {
                    printError(fromUtf8(result.text));
                    // Only StoreFailed maps to ExitFailed (1); every other error maps to ExitUsage
                    // (2).
                    code = result.error == SessionError::StoreFailed ? ExitFailed : ExitUsage;
                } else if (!add) {
                    std::printf(
                        "%s\n",
                        TerminalText::utf8(
                            QStringLiteral("%1 (%2) is no longer trusted").arg(fromUtf8(d.name), fromUtf8(d.uid)))
                            .constData());
                } else {
                    QString line =
                        QStringLiteral("trusted %1 (%2), key %3")
                            .arg(fromUtf8(d.name), fromUtf8(d.uid), fromUtf8(groupedFingerprint(d.fingerprint)));
                    if (!d.autoAcceptFolder.empty())
                        line +=
                            QStringLiteral(": its offers land in %1 without asking").arg(fromUtf8(d.autoAcceptFolder));
                    std::printf("%s\n", TerminalText::utf8(line).constData());
                }
                loop.quit();
            });
        // A request refused at once is reported and returns ExitUsage without entering the loop.
        if (!asked.ok()) {
            printError(fromUtf8(asked.text));
            return ExitUsage;
        }
    } else {
        const SessionResult asked =
            session.forgetDevice(m_device.toStdString(), &loop, [&](const SessionResult &result, const KnownDevice &d) {
                if (!result.ok()) {
                    printError(fromUtf8(result.text));
                    // Here the mapping is the other way round: NoSuchDevice is a usage error (2),
                    // and any other failure gives ExitFailed (1).
                    code = result.error == SessionError::NoSuchDevice ? ExitUsage : ExitFailed;
                } else {
                    std::printf("%s\n",
                                TerminalText::utf8(QStringLiteral("forgot %1 (%2): the next key it shows is taken")
                                                       .arg(fromUtf8(d.name), fromUtf8(d.uid)))
                                    .constData());
                }
                loop.quit();
            });
        if (!asked.ok()) {
            printError(fromUtf8(asked.text));
            return ExitUsage;
        }
    }
    loop.exec();
    return code;
}
