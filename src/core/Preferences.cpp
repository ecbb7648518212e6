/*
 * Stores the user's choices as a small JSON file in the data folder, except start-at-login, which
 * is represented only by whether a desktop autostart entry exists. loadPreferences reads both
 * sources. savePreferences writes the preferences file first and then creates or removes the
 * entry. defaultSaveFolder picks the first usable folder.
 */
#include "Preferences.h"

#include "AtomicFile.h"
#include "Json.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kPreferencesName = "preferences";

bool isFolder(const std::string &path)
{
    return !path.empty() && QFileInfo(QString::fromStdString(path)).isDir();
}

// A desktop entry's Exec value: quoted, with the characters the format reserves escaped.
std::string execArgument(const std::string &program)
{
    // An Exec value is quoted, and inside the quotes a backslash, quote, backtick or dollar needs
    // a backslash. The whole value is then a desktop string, where each backslash doubles again,
    // and "%" doubles because it starts a field code. Example: /opt/a$b is written "/opt/a\\$b".
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '\\') {
            quoted += "\\\\\\\\"; // escaped for the quotes, then for the string
            continue;
        }
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::string autostartPath()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return (config + QStringLiteral("/autostart/com.tovantic.Lanferry.desktop")).toStdString();
}

Preferences loadPreferences(const std::string &dataFolder)
{
    Preferences prefs;
    std::string text;
    if (readWholeFile(dataFolder + "/" + kPreferencesName, &text)) {
        if (JsonPtr o = jsonParse(text)) {
            prefs.saveFolder = jsonString(o.get(), "save_folder");
            json_object *background = nullptr;
            // keep_in_background is read only when present, so a file without it keeps the value
            // Preferences starts with.
            if (json_object_object_get_ex(o.get(), "keep_in_background", &background))
                prefs.keepInBackground = jsonBool(o.get(), "keep_in_background");
        }
    }
    // Start-at-login reflects the entry on disk, so an entry removed by hand shows as off.
    prefs.startAtLogin = QFileInfo::exists(QString::fromStdString(autostartPath()));
    return prefs;
}

bool savePreferences(const std::string &dataFolder, const Preferences &prefs, const std::string &program,
                     std::string *error)
{
    JsonPtr o(json_object_new_object());
    jsonAdd(o.get(), "save_folder", prefs.saveFolder);
    jsonAddBool(o.get(), "keep_in_background", prefs.keepInBackground);
    // The data folder may not exist yet on a first save.
    QDir().mkpath(QString::fromStdString(dataFolder));
    if (!writeFileAtomic(dataFolder + "/" + kPreferencesName, jsonText(o.get()), error))
        return false;
    const std::string entry = autostartPath();
    if (!prefs.startAtLogin) {
        // An entry that is already gone counts as removed.
        if (std::remove(entry.c_str()) != 0 && errno != ENOENT) {
            if (error)
                *error = "Could not remove " + entry + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // A line break would end the Exec line and start new keys in the entry.
    if (program.find_first_of("\r\n") != std::string::npos) {
        if (error)
            *error = "The program's path cannot be written into an autostart entry: " + program;
        return false;
    }
    QDir().mkpath(QFileInfo(QString::fromStdString(entry)).path());
    const std::string desktop = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Lanferry\n"
                                "Comment=Receive files from the devices of this network\n"
                                "Exec=" +
                                execArgument(program) +
                                " --hidden\n"
                                "Icon=com.tovantic.Lanferry\n"
                                "Terminal=false\n"
                                "X-GNOME-Autostart-enabled=true\n";
    // If this write fails, the preferences file above is already saved.
    return writeFileAtomic(entry, desktop, error);
}

std::string defaultSaveFolder(const Preferences &prefs)
{
    // Falls back to the download folder, then to home, when the stored folder is unset or is no
    // longer a folder.
    if (isFolder(prefs.saveFolder))
        return prefs.saveFolder;
    const std::string downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
    if (isFolder(downloads))
        return downloads;
    return QDir::homePath().toStdString();
}
