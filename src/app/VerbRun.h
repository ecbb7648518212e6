// What every command that runs the services shares: the session, the event
// loop until the command's outcome is known, the progress of the tasks it
// watches on standard output, errors on standard error, and SIGINT or SIGTERM
// ending it as a user would (running tasks stopped, senders told, then the
// services stopped so that discovery says goodbye). Offers are declined unless
// the command takes them itself.
#pragma once

#include "ProgressPrinter.h"
#include "UnixSignalWatcher.h"

#include "session/TransferSession.h"

#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <set>

class VerbRun : public QObject {
    Q_OBJECT
public:
    explicit VerbRun(TransferSession &session, QObject *parent = nullptr);
    ~VerbRun() override;

    // Starts discovery and the HTTPS service; a service that cannot start (now
    // or later) ends the run with code 1.
    void startServices();
    // Runs the event loop until finish(); answers the exit code.
    int exec();
    // Ends the loop with code; later calls change nothing.
    void finish(int code);
    bool finished() const { return m_finished; }
    // The code a signal ends the run with.
    void setInterruptCode(int code) { m_interruptCode = code; }
    // The command answers offers itself (it receives files).
    void setTakesOffers(bool takes) { m_takesOffers = takes; }

    // Prints the task's progress from now on, and tells taskFinished once
    // every file of it has arrived or failed and it no longer runs (however
    // it got there: it ran to its end, or it was stopped and its last
    // statuses came later).
    void watch(const TaskKey &key);
    // Watches the task and ends the run once it has finished: 0 when every
    // file arrived, 1 (with the failure on standard error) otherwise.
    void finishWhenEnded(const TaskKey &key);

signals:
    void taskFinished(const TaskKey &key);

public:
    ProgressPrinter &printer() { return m_printer; }
    TransferSession &session() { return m_session; }
    // One line on standard error, after the running files are cleared away.
    void error(const QString &text);
    // Ends the run with why on standard error and code; a device that showed
    // another key than its pinned one ends it with ExitKeyChanged and a line
    // that tells how to take the new key.
    void fail(const SessionResult &why, int code);

private:
    void show(const TaskKey &key);
    void changed(const TaskKey &key);
    void ended(const TaskKey &key);

    TransferSession &m_session;
    UnixSignalWatcher m_signals;
    QElapsedTimer m_clock;
    ProgressPrinter m_printer;
    std::set<TaskKey> m_watched; // shown, until finished
    std::set<TaskKey> m_awaited; // end the run when finished
    int m_interruptCode = 0;
    int m_exitCode = 0;
    bool m_takesOffers = false;
    bool m_finished = false;
    bool m_stopping = false;
};
