// What the owner of this device chose beyond its identity and its shares:
// where received files go unless told otherwise, whether the program stays
// running without its window, and whether it starts at login. Kept in the
// file "preferences" of the data folder, except the last, which is the
// desktop's own autostart entry.
#pragma once

#include <string>

struct Preferences {
    // The folder files were last saved into; empty: none chosen yet.
    std::string saveFolder;
    // Closing the window leaves the program running (transfers, receiving).
    bool keepInBackground = true;
    // An autostart entry starts the program at login, without its window.
    bool startAtLogin = false;
};

// Missing or unreadable members read as their defaults; the autostart entry
// is looked for in the desktop's configuration folder.
Preferences loadPreferences(const std::string &dataFolder);
// Writes the file atomically and makes or removes the autostart entry, whose
// command is program with "--hidden". False (and error) when either failed.
bool savePreferences(const std::string &dataFolder, const Preferences &prefs, const std::string &program,
                     std::string *error = nullptr);
// Where the autostart entry is: $XDG_CONFIG_HOME/autostart/com.tovantic.Lanferry.desktop.
std::string autostartPath();
// The folder offered for files received: the last one used while it is
// there, otherwise the user's download folder, otherwise the home folder.
std::string defaultSaveFolder(const Preferences &prefs);
