/*
 * Runs the device as a receiver until a signal arrives or, with --once, until its first accepted
 * task ends. Offers arrive as session signals, and each is checked against the --from list, the
 * trusted-only switch and the once limit before it is declined or accepted into the folder. Tasks
 * the session takes by itself for trusted devices are only reported and watched. The accepted set
 * links these handlers: only tasks recorded there get an end report when VerbRun emits
 * taskFinished, and a task that cannot be stored is removed from it again.
 */
#include "ReceiveVerb.h"

#include "VerbRun.h"

#include "core/DeviceIdentity.h"

#include <QDir>
#include <QFileInfo>

#include <set>

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

} // namespace

QString ReceiveVerb::synopsis() const
{
    return QStringLiteral("--to DIR [--from NAME-OR-UID]... [--trusted-only] [--once]");
}

QString ReceiveVerb::description() const
{
    return QStringLiteral("Serve, and accept every offered task (or only those from the given devices, or from "
                          "trusted ones) into DIR; with --once, end after the first task. A trusted device's offers "
                          "land in its own folder when it has one (lanferry trust add NAME --auto-accept DIR).");
}

void ReceiveVerb::describe(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("to"), QStringLiteral("Save received files in DIR (created when missing)."),
                      QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("from"),
                      QStringLiteral("Accept only tasks from this device name or id (repeatable); others are "
                                     "declined."),
                      QStringLiteral("NAME-OR-UID")});
    parser.addOption({QStringLiteral("trusted-only"),
                      QStringLiteral("Accept only tasks from trusted devices that show their key; others are "
                                     "declined.")});
    parser.addOption({QStringLiteral("once"), QStringLiteral("End after the first accepted task has ended.")});
}

bool ReceiveVerb::take(const QCommandLineParser &parser, QString *error)
{
    // Receive takes everything through options, so any positional argument is an error; --to is
    // the one required option.
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("receive takes no arguments besides its options");
        return false;
    }
    m_folder = parser.value(QStringLiteral("to"));
    if (m_folder.isEmpty()) {
        *error = QStringLiteral("receive needs --to DIR");
        return false;
    }
    m_from = parser.values(QStringLiteral("from"));
    m_once = parser.isSet(QStringLiteral("once"));
    m_trustedOnly = parser.isSet(QStringLiteral("trusted-only"));
    return true;
}

int ReceiveVerb::run()
{
    const QString folder = QDir(m_folder).absolutePath();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        std::fprintf(stderr, "lanferry: cannot create the folder %s\n", folder.toUtf8().constData());
        return ExitFailed;
    }
    // This only warns; serving goes on without a password.
    if (loadDeviceIdentity().pwd.empty())
        std::fprintf(stderr, "lanferry: warning: this device has no password; any device on the network can send "
                             "it files (lanferry config --password PWD)\n");

    TransferSession session;
    VerbRun run(session);
    // Stopping an endless receiver by signal is its normal end, so it exits with ExitOk, while a
    // --once run stopped before its task ends exits with ExitFailed.
    run.setInterruptCode(m_once ? ExitFailed : ExitOk);
    run.setTakesOffers(true);
    // Keys enter when a task is accepted and leave when it ends or cannot be stored, so each end
    // is reported at most once.
    std::set<TaskKey> accepted; // running or waiting to run
    bool tookOne = false;

    // Handles the answer to accept(): a stored task is watched for progress. A refused one leaves
    // accepted and, with --once, ends the run, since tookOne already blocks any further offer.
    const auto stored = [&](const SessionResult &result, const TaskKey &key) {
        if (result.ok()) {
            run.watch(key);
            return;
        }
        // A task that would place files outside the folder, or that cannot be
        // kept: refused whole, and the device stays up.
        accepted.erase(key);
        run.error(fromUtf8(result.text));
        if (m_once)
            run.finish(ExitFailed);
    };
    QObject::connect(&session, &TransferSession::offerArrived, &run, [&](const Offer &offer) {
        const QString name = fromUtf8(offer.deviceName);
        // A name or id given with --from must match exactly; with several --from options, any one
        // match is enough.
        if (!m_from.isEmpty() && !m_from.contains(name) && !m_from.contains(fromUtf8(offer.deviceUid))) {
            run.printer().line(QStringLiteral("declined %1 files from %2").arg(QString::number(offer.files), name));
            session.decline(offer.id);
            return;
        }
        if (m_trustedOnly && !offer.trusted) {
            run.printer().line(QStringLiteral("declined %1 files from %2: not a trusted device")
                                   .arg(QString::number(offer.files), name));
            session.decline(offer.id);
            return;
        }
        // tookOne is set when a task is accepted, not when storing succeeds, so with --once a
        // second offer is declined even while the first is still being stored.
        if (m_once && tookOne) {
            session.decline(offer.id); // one task is all this run takes
            return;
        }
        // A sender that showed no key of its own is known by its password alone.
        const QString trust = !offer.verified ? QStringLiteral(" (unverified)")
                              : offer.trusted ? QStringLiteral(" (trusted)")
                              : offer.code.empty()
                                  ? QString()
                                  : QStringLiteral(" (first contact: code %1)").arg(fromUtf8(offer.code));
        // The label prefers unverified over trusted over a first-contact code; a verified,
        // untrusted sender with no code gets no label.
        run.printer().line(
            QStringLiteral("receiving %1 files from %2%3").arg(QString::number(offer.files), name, trust));
        tookOne = true;
        accepted.insert(TaskKey{offer.id, false});
        // The folder is created again if it was removed while serving.
        if (!QFileInfo(folder).isDir())
            QDir().mkpath(folder);
        // A refusal returned at once also goes through stored, so accepted and --once are handled
        // the same way as for a late refusal.
        const SessionResult asked = session.accept(offer.id, folder.toStdString(), &run, stored);
        if (!asked.ok())
            stored(asked, TaskKey{offer.id, false});
    });
    // A trusted device's offer taken into its own folder by the session.
    QObject::connect(&session, &TransferSession::offerAutoAccepted, &run,
                     [&](const Offer &offer, const SessionResult &why) {
                         // A failed automatic accept is only reported: it is not recorded, does
                         // not count as the --once task and does not end the run.
                         const QString name = fromUtf8(offer.deviceName);
                         if (!why.ok()) {
                             run.error(fromUtf8(why.text));
                             return;
                         }
                         run.printer().line(QStringLiteral("receiving %1 files from %2 (trusted) into %3")
                                                .arg(QString::number(offer.files), name, fromUtf8(offer.folder)));
                         tookOne = true;
                         const TaskKey key{offer.id, false};
                         accepted.insert(key);
                         run.watch(key);
                     });
    QObject::connect(&run, &VerbRun::taskFinished, &run, [&](const TaskKey &key) {
        // Tasks not in accepted, such as ones already reported or refused, produce no report.
        if (!accepted.erase(key))
            return;
        const TaskProgress p = session.progress(key);
        const QString from = fromUtf8(p.deviceName);
        if (p.failed > 0)
            run.printer().line(QStringLiteral("task from %1 ended: %2 of %3 files failed")
                                   .arg(from, QString::number(p.failed), QString::number(p.total)));
        else
            run.printer().line(
                QStringLiteral("task from %1 ended: %2 files arrived").arg(from, QString::number(p.total)));
        // With --once the exit code follows the task, and any failed file makes it ExitFailed.
        if (m_once)
            run.finish(p.failed > 0 ? ExitFailed : ExitOk);
    });
    run.startServices();
    return run.exec();
}
