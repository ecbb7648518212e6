/*
 * Resumes unfinished received tasks and waits for all of them to end. run() reads the stored tasks
 * and checks that each given id names one, or, with no ids, picks every task that still lacks
 * files; it then starts each one through the session. The set left holds the tasks not yet ended.
 * Normal ends reported by VerbRun and resume failures both remove tasks from it, and the run
 * finishes once it is empty, with ExitFailed if any task had failed files or could not be resumed.
 */
#include "ResumeVerb.h"

#include "VerbRun.h"

#include "store/TaskStore.h"

#include <algorithm>
#include <set>

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

} // namespace

QString ResumeVerb::synopsis() const
{
    return QStringLiteral("[--follow-moved] [TASK-ID...]");
}

QString ResumeVerb::description() const
{
    return QStringLiteral("Start unfinished received tasks (all of them when none is given) and wait until they "
                          "end. A sender found at a new address is followed there when it shows the key it is held "
                          "to; one without a key of its own only with --follow-moved.");
}

void ResumeVerb::describe(QCommandLineParser &parser)
{
    parser.addPositionalArgument(QStringLiteral("TASK-ID"), QStringLiteral("A received task (see lanferry tasks)."),
                                 QStringLiteral("[TASK-ID...]"));
    parser.addOption({QStringLiteral("follow-moved"),
                      QStringLiteral("Follow a sender to a new address although it shows no key of its own to prove "
                                     "it is the same device (it is sent the task's password).")});
}

bool ResumeVerb::take(const QCommandLineParser &parser, QString *error)
{
    // Only the form of each id is checked here; whether a stored task has that id is checked in
    // run().
    m_ids = parser.positionalArguments();
    m_followMoved = parser.isSet(QStringLiteral("follow-moved"));
    for (const QString &id : m_ids) {
        if (!isValidStoreId(id.toStdString())) {
            *error = QStringLiteral("not a task id: %1").arg(id);
            return false;
        }
    }
    return true;
}

int ResumeVerb::run()
{
    std::vector<TransferTask> stored;
    TaskStore(false).listTasks(&stored);
    std::set<std::string> chosen;
    // An id that is not among the stored tasks ends the run before anything starts; repeated ids
    // collapse into one in the set.
    for (const QString &id : m_ids) {
        const std::string tid = id.toStdString();
        const bool known =
            std::any_of(stored.begin(), stored.end(), [&tid](const TransferTask &t) { return t.uid == tid; });
        if (!known) {
            std::fprintf(stderr, "lanferry: no received task %s\n", tid.c_str());
            return ExitUsage;
        }
        chosen.insert(tid);
    }
    if (m_ids.isEmpty()) {
        for (const TransferTask &t : stored) {
            // A task counts as unfinished while successes are below total: total 5 with 3
            // successes is chosen, 5 of 5 is skipped.
            if (t.status.total - t.status.successes > 0)
                chosen.insert(t.uid);
        }
    }
    if (chosen.empty()) {
        std::printf("nothing to resume\n");
        return ExitOk;
    }

    TransferSession session;
    VerbRun run(session);
    run.setInterruptCode(ExitFailed);
    bool failed = false;
    std::set<std::string> left = chosen;
    // Erasing first makes each task's end count once, even if it is signalled again or the task
    // was already dropped by notResumed.
    const auto ended = [&](const std::string &tid) {
        if (!left.erase(tid))
            return;
        const TaskProgress p = session.progress(TaskKey{tid, false});
        // failed stays true once any task has had a failed file.
        failed = failed || p.failed > 0;
        run.printer().line(
            QStringLiteral("task %1 from %2 ended: %3 of %4 files arrived")
                .arg(fromUtf8(tid), fromUtf8(p.deviceName), QString::number(p.successes), QString::number(p.total)));
        if (left.empty())
            run.finish(failed ? ExitFailed : ExitOk);
    };
    QObject::connect(&run, &VerbRun::taskFinished, &run, [&](const TaskKey &key) {
        // Sent tasks share this signal; only received ones are counted here.
        if (!key.fromMe)
            ended(key.tid);
    });
    // This is set before resume() is called for any task.
    session.setFollowMovedPeers(m_followMoved);
    QObject::connect(&session, &TransferSession::peerMoved, &run,
                     [&](const TaskKey &, const QString &name, const QString &address, int port) {
                         run.error(QStringLiteral("%1 seems to answer at %2:%3 now, but cannot prove it is the same "
                                                  "device. If you know it is: lanferry resume --follow-moved")
                                       .arg(name, address)
                                       .arg(port));
                     });
    run.startServices();
    // Removed meanwhile (by another program on the same data folder), or unreadable.
    const auto notResumed = [&](const std::string &tid, const SessionResult &why) {
        if (!left.erase(tid))
            return;
        run.error(fromUtf8(why.text));
        failed = true;
        if (left.empty() && !run.finished())
            run.finish(ExitFailed);
    };
    // Each task is watched before resume() is called, ahead of any callback for it.
    for (const std::string &tid : chosen) {
        const TaskKey key{tid, false};
        run.printer().line(QStringLiteral("resuming task %1").arg(fromUtf8(tid)));
        run.watch(key);
        // tid is copied into the callback, which handles only failure; success is left to the
        // task's end signal.
        const SessionResult resumed = session.resume(key, &run, [&, tid](const SessionResult &result, const bool &) {
            if (!result.ok())
                notResumed(tid, result);
        });
        if (!resumed.ok())
            notResumed(tid, resumed);
    }
    // The finished() check keeps a run that the handlers above have already finished from being
    // finished again.
    if (left.empty() && !run.finished())
        run.finish(failed ? ExitFailed : ExitOk);
    return run.exec();
}
