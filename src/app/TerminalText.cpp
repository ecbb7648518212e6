/*
 * Turns text from other devices into visible escapes for printing on a terminal, and quotes words
 * for shell commands.
 */
#include "TerminalText.h"

#include <QRegularExpression>

QString TerminalText::escaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            out += QString::asprintf("\\x%02x", u);
        else if (u >= 0x80 && u <= 0x9f)
            out += QString::asprintf("\\u%04x", u);
        else
            out += c;
    }
    return out;
}

QByteArray TerminalText::utf8(const QString &text)
{
    return escaped(text).toUtf8();
}

QString TerminalText::shellQuoted(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._@%+=:,/-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
