/*
 * Implements the config command. take() checks the options and keeps each one given in an optional
 * field, where an unset field means "leave as saved". run() merges the given fields into the saved
 * identity and saves it only when at least one field was given. It then prints the identity, the
 * non-loopback addresses and the key fingerprint, so a bare "lanferry config" only reports.
 */
#include "ConfigVerb.h"

#include "TerminalText.h"

#include "core/DataFolder.h"
#include "core/DeviceIdentity.h"
#include "core/DeviceKey.h"
#include "discovery/DeviceDiscovery.h"

#include <cstdio>

QString ConfigVerb::synopsis() const
{
    return QStringLiteral("[--name NAME] [--port PORT] [--password PWD | --no-password]");
}

QString ConfigVerb::description() const
{
    return QStringLiteral(
        "Show the identity of this device (with its key fingerprint), or change it as the settings form does.");
}

void ConfigVerb::describe(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("name"), QStringLiteral("The name other devices see."), QStringLiteral("NAME")});
    parser.addOption(
        {QStringLiteral("port"), QStringLiteral("The HTTPS and discovery port (1-65535)."), QStringLiteral("PORT")});
    parser.addOption(
        {QStringLiteral("password"), QStringLiteral("The password other devices must give."), QStringLiteral("PWD")});
    parser.addOption({QStringLiteral("no-password"), QStringLiteral("Let any device connect.")});
}

// A rejected option leaves the error text in *error and returns false. For example "--port 0",
// "--port 70000" and "--port abc" all fail the check below; "--port 8080" sets m_port to 8080.
bool ConfigVerb::take(const QCommandLineParser &parser, QString *error)
{
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("config takes no arguments besides its options");
        return false;
    }
    if (parser.isSet(QStringLiteral("name")))
        m_name = parser.value(QStringLiteral("name"));
    if (parser.isSet(QStringLiteral("port"))) {
        bool ok = false;
        const int port = parser.value(QStringLiteral("port")).toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            *error = QStringLiteral("--port needs a number from 1 to 65535");
            return false;
        }
        m_port = port;
    }
    const bool password = parser.isSet(QStringLiteral("password"));
    const bool noPassword = parser.isSet(QStringLiteral("no-password"));
    // Giving both flags is a usage error rather than letting one win.
    if (password && noPassword) {
        *error = QStringLiteral("--password and --no-password exclude each other");
        return false;
    }
    if (password) {
        m_password = parser.value(QStringLiteral("password"));
        // An empty --password is refused, so an engaged but empty m_password can only come from
        // --no-password and always means removal.
        if (m_password->isEmpty()) {
            *error = QStringLiteral("--password needs a password; --no-password removes it");
            return false;
        }
    } else if (noPassword) {
        // Engaged and empty, which differs from unset: run() then clears the saved password
        // instead of keeping it.
        m_password = QString();
    }
    return true;
}

int ConfigVerb::run()
{
    DeviceIdentity me = loadDeviceIdentity();
    // Any engaged field makes the whole identity be saved again, with the other fields as loaded.
    if (m_name || m_port || m_password) {
        // As the settings form saves: every field, the ones not given as they were.
        const QString name = m_name.value_or(QString::fromStdString(me.name));
        // An empty name, whether given as --name "" or saved that way, falls back to
        // homeFolderName().
        me.name = name.isEmpty() ? homeFolderName() : name.toStdString();
        const int port = m_port.value_or(me.port);
        // m_port is already in range, so the kDefaultPort fallback only applies when the saved
        // port is out of range and no --port was given.
        me.port = port >= 1 && port <= 65535 ? port : kDefaultPort;
        // Without either password flag the saved password is kept; with --no-password the empty
        // string replaces it.
        me.pwd = m_password.value_or(QString::fromStdString(me.pwd)).toStdString();
        // When the save fails, the command ends before printing anything.
        if (!saveDeviceIdentity(me)) {
            std::fprintf(stderr, "lanferry: cannot save the settings in %s\n", dataFolder().c_str());
            return ExitFailed;
        }
    }
    QStringList addresses;
    // Loopback is left out, since other devices cannot reach this one there.
    for (const std::string &a : DeviceDiscovery::localAddresses()) {
        if (a != "127.0.0.1")
            addresses << QString::fromStdString(a);
    }
    // Only whether a password exists is printed, never the password itself.
    std::printf("name: %s\nuid: %s\nport: %d\npassword: %s\naddresses: %s\n",
                TerminalText::utf8(QString::fromStdString(me.name)).constData(), me.uid.c_str(), me.port,
                me.pwd.empty() ? "none" : "set", addresses.join(QStringLiteral(", ")).toUtf8().constData());
    // The key is made here when this is the device's first start.
    std::string keyError;
    // This failure comes after the identity lines are already on standard output, so a caller sees
    // partial output with a failed exit code.
    const DeviceKey key = loadDeviceKey(dataFolder(), me.uid, &keyError);
    if (!key.valid()) {
        std::fprintf(stderr, "lanferry: %s\n", keyError.c_str());
        return ExitFailed;
    }
    std::printf("fingerprint: %s\n", groupedFingerprint(key.fingerprint).c_str());
    return ExitOk;
}
