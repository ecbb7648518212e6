/*
 * Prints transfer progress either as plain lines or, on a terminal, as permanent lines above a
 * block of live per-file lines that is erased and redrawn in place. update() takes each task
 * snapshot and keeps per-file state keyed by task id and file id. It prints one line when a file
 * finishes or fails, estimates rates and, in live mode, rebuilds each running file's text for
 * redraw(). line() and clearLive() erase the live block first so permanent text lands above it,
 * and m_shownLines records how many lines the next erase must remove.
 */
#include "ProgressPrinter.h"

#include "TerminalText.h"

#include <unistd.h>

namespace {

// A terminal shows this many running files at most; the rest wait their turn.
constexpr int kMaxLiveLines = 8;

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

bool isFolder(const TransferFile &f)
{
    return f.mime == kDirectoryMime;
}

} // namespace

ProgressPrinter::ProgressPrinter(FILE *out, bool live) : m_out(out), m_live(live)
{
}

bool ProgressPrinter::isTerminal(FILE *stream)
{
    // isatty returns 1 only when the descriptor refers to a terminal.
    return ::isatty(::fileno(stream)) == 1;
}

QString ProgressPrinter::bytesText(int64_t n)
{
    if (n < 1024)
        return QStringLiteral("%1 B").arg(n);
    // It divides by 1024 until the value drops below 1024 or TiB is reached: 1536 gives 1.5 KiB
    // and 5000000 gives 4.8 MiB. Larger sizes stay in TiB with a bigger number, and negative
    // counts take the byte form above.
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int unit = -1;
    while (v >= 1024 && unit < 3) {
        v /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(v, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString ProgressPrinter::durationText(int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    // 3725 gives 1:02:05 and 65 gives 1:05; the hour field appears only when it is nonzero.
    const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                                 static_cast<long long>(s));
    return QString::asprintf("%lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
}

void ProgressPrinter::line(const QString &text)
{
    if (m_live && m_shownLines > 0) {
        // ESC[nA moves the cursor up n lines and ESC[J erases to the end of the screen, which
        // removes the live block so the new line is printed where the block began.
        std::fprintf(m_out, "\033[%dA\033[J", m_shownLines);
        m_shownLines = 0;
    }
    std::fprintf(m_out, "%s\n", TerminalText::utf8(text).constData());
    // The live block is then drawn again below the permanent line.
    if (m_live)
        redraw();
    std::fflush(m_out);
}

void ProgressPrinter::clearLive()
{
    // With the entries dropped, a later redraw shows nothing until update() adds running files
    // again.
    m_running.clear();
    if (m_live && m_shownLines > 0) {
        std::fprintf(m_out, "\033[%dA\033[J", m_shownLines);
        m_shownLines = 0;
        std::fflush(m_out);
    }
}

QString ProgressPrinter::liveText(const TransferFile &file, const FileState &state) const
{
    // Folders show bytes so far with no total or time left. Files show offset, total and rate,
    // plus an estimate when the rate is known and bytes remain: 6 MiB left at 1 MiB/s gives 0:06
    // left.
    QString text = fromUtf8(file.file_name) + QStringLiteral("  ") + bytesText(state.offset);
    if (!isFolder(file))
        text += QStringLiteral(" / ") + bytesText(file.total);
    text += QStringLiteral("  ") + bytesText(static_cast<int64_t>(state.rate)) + QStringLiteral("/s");
    if (!isFolder(file) && state.rate > 0 && file.total > state.offset)
        text += QStringLiteral("  ") +
                durationText(static_cast<int64_t>(static_cast<double>(file.total - state.offset) / state.rate)) +
                QStringLiteral(" left");
    else if (isFolder(file) && !file.status.desc.empty())
        text += QStringLiteral("  ") + fromUtf8(file.status.desc);
    return text;
}

void ProgressPrinter::redraw()
{
    if (m_shownLines > 0)
        std::fprintf(m_out, "\033[%dA\033[J", m_shownLines);
    m_shownLines = 0;
    // Only the first kMaxLiveLines entries in m_running's iteration order are drawn, and
    // m_shownLines counts exactly those.
    for (const auto &item : m_running) {
        if (m_shownLines == kMaxLiveLines)
            break;
        std::fprintf(m_out, "%s\n", TerminalText::utf8(item.second).constData());
        ++m_shownLines;
    }
    std::fflush(m_out);
}

void ProgressPrinter::update(const TaskKey &key, const TaskEntry &entry, qint64 nowMs)
{
    for (const TransferFile &f : entry.files) {
        const FileKey fk{key.tid, f.uid};
        // operator[] creates the state the first time a file is seen.
        FileState &st = m_files[fk];
        // A nonzero status means done (positive) or failed (negative). wasFinal stops the done or
        // failed line from being printed again on later snapshots of the same file.
        const bool wasFinal = st.status != 0;
        st.status = f.status.status;
        st.offset = f.status.offset;
        if (st.status != 0) {
            m_running.erase(fk);
            if (wasFinal)
                continue;
            const QString name = fromUtf8(f.file_name);
            if (st.status > 0) {
                line(
                    QStringLiteral("done %1 (%2 bytes)").arg(name, QString::number(isFolder(f) ? st.offset : f.total)));
                // The refetch and checksum notes are printed only for tasks whose key is not
                // fromMe.
                if (!key.fromMe && f.status.refetched > 0)
                    line(QStringLiteral("note %1: changed on the sending device; fetched again").arg(name));
                if (!key.fromMe && f.status.unverified)
                    line(QStringLiteral("note %1: unverified, the sending device sent no checksums").arg(name));
            } else
                line(QStringLiteral("failed %1: %2").arg(name, fromUtf8(f.status.error)));
            continue;
        }
        // A file with no bytes yet and no description is still waiting, so it gets neither a line
        // nor a live entry.
        if (st.offset <= 0 && f.status.desc.empty())
            continue; // waiting
        // A negative sampleMs means no sample has been taken yet. After that, the rate is measured
        // over windows of at least one second and averaged evenly with the previous rate: 100
        // KiB/s before and 200 KiB/s measured gives 150 KiB/s.
        if (st.sampleMs < 0) {
            st.sampleMs = nowMs;
            st.sampleOffset = st.offset;
        } else if (nowMs - st.sampleMs >= 1000) {
            const double rate =
                static_cast<double>(st.offset - st.sampleOffset) * 1000.0 / static_cast<double>(nowMs - st.sampleMs);
            st.rate = st.rate > 0 ? 0.5 * st.rate + 0.5 * rate : rate;
            st.sampleMs = nowMs;
            st.sampleOffset = st.offset;
        }
        // Without a live block, the first sign of progress prints a single transferring line
        // instead.
        if (!st.announced) {
            st.announced = true;
            if (!m_live)
                line(QStringLiteral("transferring %1").arg(fromUtf8(f.file_name)));
        }
        if (m_live)
            m_running[fk] = liveText(f, st);
    }
    // The block is redrawn once per snapshot, after every file in it has been updated.
    if (m_live)
        redraw();
}
