/*
 * Holds a command-line run of the services together: the constructor ties the session's signals to
 * printing, declining, failing and stopping, and exec() runs the application's event loop until
 * finish() fixes the exit code. A command calls watch() or finishWhenEnded() for its tasks.
 * taskChanged and taskEnded then pass through changed(), which prints progress and emits
 * taskFinished once a task has ended. ended() turns an awaited task's result into the exit code.
 */
#include "VerbRun.h"

#include "TerminalText.h"
#include "Verb.h"

#include "ui/SleepInhibitor.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

} // namespace

VerbRun::VerbRun(TransferSession &session, QObject *parent)
    : QObject(parent), m_session(session), m_printer(stdout, ProgressPrinter::isTerminal(stdout))
{
    // The clock starts at once, so each progress update gets the time since the run began.
    m_clock.start();
    // A headless transfer keeps the computer awake as the window does.
    SleepInhibitor::whileBusy(m_session, this);
    connect(&m_session, &TransferSession::offerArrived, this, [this](const Offer &offer) {
        // A receiving command answers offers through its own handler, so this one stays out.
        if (m_takesOffers)
            return;
        // A command that does not receive turns every offer down, and says so.
        error(QStringLiteral("declined %1 files offered by %2: this command does not receive files")
                  .arg(offer.files)
                  .arg(fromUtf8(offer.deviceName)));
        m_session.decline(offer.id);
    });
    connect(&m_session, &TransferSession::serviceFailed, this, [this](const SessionResult &why) {
        // A discovery failure is only reported: the run goes on.
        if (why.error == SessionError::DiscoveryFailed) {
            error(QStringLiteral("Failed to start the monitoring service, error %1").arg(fromUtf8(why.text)));
            return;
        }
        // Without its HTTPS service the device can neither send nor receive.
        error(QStringLiteral("Failed to start the core service , error %1").arg(fromUtf8(why.text)));
        finish(ExitFailed);
    });
    connect(&m_session, &TransferSession::deviceMet, this, [this](const Device &device, const QString &code) {
        m_printer.line(QStringLiteral("first contact with %1: code %2 (its screen shows the same unless someone is "
                                      "in between)")
                           .arg(fromUtf8(device.info.name), code));
    });
    // Said once; the command goes on, with nothing pinned or trusted from the list.
    connect(&m_session, &TransferSession::keysUnusable, this,
            [this](const SessionResult &why) { error(fromUtf8(why.text)); });
    connect(&m_session, &TransferSession::shareRequested, this, [this](const QString &name, const QString &address) {
        m_printer.line(QStringLiteral("The device (%1(%2)) starts downloading the shared file.").arg(name, address));
    });
    connect(&m_session, &TransferSession::taskChanged, this, &VerbRun::changed);
    connect(&m_session, &TransferSession::taskEnded, this, &VerbRun::changed);
    connect(this, &VerbRun::taskFinished, this, &VerbRun::ended);
    connect(&m_signals, &UnixSignalWatcher::terminationRequested, this, [this] {
        // A second signal while stopping is ignored; the run ends with m_interruptCode, 0 unless
        // the command set another, once stopEverything calls back.
        if (m_stopping)
            return;
        m_stopping = true;
        m_printer.clearLive();
        m_session.stopEverything([this] { finish(m_interruptCode); });
    });
}

VerbRun::~VerbRun()
{
    m_printer.clearLive();
}

void VerbRun::startServices()
{
    m_session.start();
}

int VerbRun::exec()
{
    // QCoreApplication::exit does nothing while no loop runs, so a finish() that came before
    // exec() is honoured here by not entering the loop.
    if (!m_finished)
        QCoreApplication::exec();
    m_printer.clearLive();
    return m_exitCode;
}

void VerbRun::finish(int code)
{
    // The first code wins: a signal's finish(0) after a fail() that set ExitKeyChanged leaves 4.
    if (m_finished)
        return;
    m_finished = true;
    m_exitCode = code;
    QCoreApplication::exit(code);
}

void VerbRun::error(const QString &text)
{
    m_printer.clearLive();
    // stdout is flushed first, so the error line lands after the progress already printed.
    std::fflush(stdout);
    std::fprintf(stderr, "lanferry: %s\n", TerminalText::utf8(text).constData());
    std::fflush(stderr);
}

void VerbRun::fail(const SessionResult &why, int code)
{
    error(fromUtf8(why.text));
    if (why.error == SessionError::KeyChanged) {
        error(QStringLiteral("If you know its key has changed, forget the old one and connect again: "
                             "lanferry trust forget %1")
                  .arg(TerminalText::shellQuoted(fromUtf8(why.device))));
        code = ExitKeyChanged;
    }
    finish(code);
}

void VerbRun::show(const TaskKey &key)
{
    if (const TaskEntry *entry = m_session.engine().entry(key))
        m_printer.update(key, *entry, m_clock.elapsed());
}

void VerbRun::watch(const TaskKey &key)
{
    m_watched.insert(key);
    changed(key);
}

void VerbRun::finishWhenEnded(const TaskKey &key)
{
    // The key is inserted before watch(), because watch() may find the task already ended and emit
    // taskFinished at once, and ended() ignores keys that are not awaited.
    m_awaited.insert(key);
    watch(key);
}

void VerbRun::changed(const TaskKey &key)
{
    if (!m_watched.count(key))
        return;
    show(key);
    if (!m_session.progress(key).ended())
        return;
    // The key is erased before the emit, so a later taskEnded for the same key does not report it
    // twice.
    m_watched.erase(key);
    emit taskFinished(key);
}

void VerbRun::ended(const TaskKey &key)
{
    if (!m_awaited.erase(key))
        return;
    const TaskProgress p = m_session.progress(key);
    if (p.failed > 0) {
        // Example: 2 failures among 5 files print "2 of 5 files failed: " and the reason, with a
        // prefix when the other device reported it.
        const QString why =
            p.remoteError ? QStringLiteral("Error in the other device. ") + fromUtf8(p.error) : fromUtf8(p.error);
        error(
            QStringLiteral("%1 of %2 files failed: %3").arg(QString::number(p.failed), QString::number(p.total), why));
        finish(ExitFailed);
    } else {
        m_printer.line(QStringLiteral("all %1 files arrived").arg(p.total));
        finish(ExitOk);
    }
}
