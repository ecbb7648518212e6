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
        "List the devices met, with the key each showed first and is held to, or forget one (by name or uid) so "
        "that the next key it shows is taken.");
}

void TrustVerb::describe(QCommandLineParser &parser)
{
    parser.addPositionalArgument(QStringLiteral("action"), QStringLiteral("list, or forget NAME."));
}

bool TrustVerb::take(const QCommandLineParser &parser, QString *error)
{
    const QStringList args = parser.positionalArguments();
    m_action = args.value(0);
    if (m_action == QLatin1String("list") && args.size() == 1)
        return true;
    if (m_action == QLatin1String("forget") && args.size() == 2 && !args[1].isEmpty()) {
        m_device = args[1];
        return true;
    }
    *error = QStringLiteral("trust takes list, or forget NAME");
    return false;
}

int TrustVerb::run()
{
    TransferSession session;
    QEventLoop loop;
    int code = ExitOk;
    if (m_action == QLatin1String("list")) {
        session.knownDevices(&loop, [&](const SessionResult &result, const std::vector<KnownDevice> &devices) {
            if (!result.ok()) {
                printError(fromUtf8(result.text));
                code = ExitFailed;
            }
            for (const KnownDevice &d : devices) {
                QString line = fromUtf8(d.name.empty() ? std::string("(no name)") : d.name) + QStringLiteral("  ") +
                               fromUtf8(d.uid) + QStringLiteral("  ") + fromUtf8(groupedFingerprint(d.fingerprint)) +
                               QStringLiteral("  since ") +
                               QDateTime::fromMSecsSinceEpoch(d.since).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
                if (!d.address.empty())
                    line += QStringLiteral("  at %1:%2").arg(fromUtf8(d.address)).arg(d.port);
                if (d.trusted)
                    line += QStringLiteral("  trusted");
                std::printf("%s\n", TerminalText::utf8(line).constData());
            }
            loop.quit();
        });
    } else {
        const SessionResult asked =
            session.forgetDevice(m_device.toStdString(), &loop, [&](const SessionResult &result, const KnownDevice &d) {
                if (!result.ok()) {
                    printError(fromUtf8(result.text));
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
