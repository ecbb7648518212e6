/*
 * Implements the devices command. take() turns --wait into milliseconds, and run() starts the
 * services through VerbRun. After that delay it takes one snapshot of session.devices() and prints
 * it as an aligned table, then finishes the run with ExitOk. run.exec() returns that code, which
 * is 0 even when only the header is printed.
 */
#include "DevicesVerb.h"

#include "VerbRun.h"
#include "TerminalText.h"

#include <QTimer>

#include <cstdio>

QString DevicesVerb::synopsis() const
{
    return QStringLiteral("[--wait SECONDS]");
}

QString DevicesVerb::description() const
{
    return QStringLiteral("Start the services, listen (3 s by default) and print the devices found: name, "
                          "address, type and id.");
}

void DevicesVerb::describe(QCommandLineParser &parser)
{
    parser.addOption(
        {QStringLiteral("wait"), QStringLiteral("Listen for SECONDS (default 3)."), QStringLiteral("SECONDS")});
}

bool DevicesVerb::take(const QCommandLineParser &parser, QString *error)
{
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("devices takes no arguments");
        return false;
    }
    if (parser.isSet(QStringLiteral("wait"))) {
        bool ok = false;
        const double seconds = parser.value(QStringLiteral("wait")).toDouble(&ok);
        // Accepts 0 to 86400 seconds, so the milliseconds value (at most 86400000) fits an int.
        if (!ok || seconds < 0 || seconds > 86400) {
            *error = QStringLiteral("--wait needs a number of seconds");
            return false;
        }
        // The fraction below a millisecond is dropped: 2.5 gives 2500 ms, and 0.0004 gives 0,
        // which takes the snapshot on the next pass of the event loop.
        m_waitMs = static_cast<int>(seconds * 1000);
    }
    return true;
}

int DevicesVerb::run()
{
    TransferSession session;
    VerbRun run(session);
    run.startServices();
    // The timer is tied to run, so the callback runs in run's event loop; only devices seen within
    // the wait appear.
    QTimer::singleShot(m_waitMs, &run, [&session, &run] {
        const auto devices = session.devices();
        QStringList rows[4];
        // The starting widths are the header lengths: NAME 4, ADDRESS 7, TYPE 4, UID 3.
        int widths[4] = {4, 7, 4, 3};
        const QString heads[4] = {QStringLiteral("NAME"), QStringLiteral("ADDRESS"), QStringLiteral("TYPE"),
                                  QStringLiteral("UID")};
        // The headers are row 0 of each column, so they are measured and printed like any other
        // row.
        for (int c = 0; c < 4; ++c)
            rows[c] << heads[c];
        for (const auto &d : devices) {
            // Announced by the devices themselves: escaped before the columns are measured.
            rows[0] << TerminalText::escaped(QString::fromStdString(d.info.name));
            rows[1] << QStringLiteral("%1:%2").arg(QString::fromStdString(d.ip)).arg(d.port);
            rows[2] << TerminalText::escaped(QString::fromStdString(d.info.type));
            // A device that names no key of its own in its announcement can be checked by nothing but its password.
            // One that names the id of a device met with another key is kept apart, and said so.
            rows[3] << TerminalText::escaped(QString::fromStdString(d.info.uid)) +
                           (d.suspect ? QStringLiteral("  possible impostor: not the key known for it")
                            : d.info.fingerprint.empty() ? QStringLiteral("  unverified")
                                                         : QString());
        }
        // Each column is as wide as its longest cell. A 12-character name makes column 0 12 wide,
        // and shorter names are padded to it.
        for (int c = 0; c < 4; ++c) {
            for (const QString &cell : rows[c])
                widths[c] = std::max(widths[c], int(cell.size()));
        }
        // Columns are separated by two spaces. The last column is not padded, so lines carry no
        // trailing blanks.
        for (int r = 0; r < rows[0].size(); ++r) {
            // Names are the peers' own text: joined, never passed through arg().
            const QString line = rows[0][r].leftJustified(widths[0]) + QStringLiteral("  ") +
                                 rows[1][r].leftJustified(widths[1]) + QStringLiteral("  ") +
                                 rows[2][r].leftJustified(widths[2]) + QStringLiteral("  ") + rows[3][r];
            std::printf("%s\n", line.toUtf8().constData());
        }
        std::fflush(stdout);
        // The run ends only after the table is flushed, so nothing is lost when the process exits.
        run.finish(ExitOk);
    });
    return run.exec();
}
