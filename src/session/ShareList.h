// What this device shares with the others: the switch and the list of shared
// files and folders, as the share screen and the command line change them.
#pragma once

#include "store/ShareFile.h"

#include <string>
#include <vector>

namespace ShareList {

bool enabled();
void setEnabled(bool enabled);
std::vector<ShareFile> entries();
// Shares the paths that are not shared yet (empty paths are skipped: they
// would read as the current folder); answers how many were added.
int add(const std::vector<std::string> &paths);
// Shares the entries with these ids no more.
void remove(const std::vector<std::string> &ids);

} // namespace ShareList
