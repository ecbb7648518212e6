// The per-user data folder that holds the settings, the task folders and the
// share database, and the small tuning values kept beside them.
#pragma once

#include <string>

// ${XDG_DATA_HOME:-$HOME/.local/share}/tovantic_lanferry_win, created with its
// missing parents when it is missing (itself readable by its owner only).
// Follows the environment as it changes.
std::string dataFolder();
// What the data folder holds is the owner's alone (other devices' passwords
// among it): the folder becomes 0700, and its files and the databases of its
// task folders 0600, where an earlier version left them open to others.
void secureDataFolder(const std::string &folder);
// Makes folder (with its missing parents) when it is missing, readable by its
// owner only: a data folder given by its path rather than the default one.
void makeDataFolder(const std::string &folder);
// dataFolder() + "/" + name.
std::string dataFile(const std::string &name);
// The same paths without making the folder: for reading, and for code that
// makes the folder with its own parents anyway.
std::string dataFolderPath();
std::string dataFilePath(const std::string &name);
// The last component of the home folder; the default device name.
std::string homeFolderName();
// The "maxthreads" tuning file: a positive 32-bit decimal number, or the
// default (half the global thread pool's maximum, at least 1) for anything else.
int readMaxThreads(const std::string &folder);
int readMaxThreads(); // of the default data folder
