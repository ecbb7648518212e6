// What this device shares with the others: the switch and the list of shared
// files and folders of a share store, as the share screen and the command
// line change them.
#pragma once

#include "store/ShareFile.h"

#include <string>

class ShareFilesDb;
#include <vector>

namespace ShareList {

bool enabled(ShareFilesDb &store);
void setEnabled(ShareFilesDb &store, bool enabled);
std::vector<ShareFile> entries(ShareFilesDb &store);
// Shares the paths that are not shared yet (empty paths are skipped: they
// would read as the current folder); answers how many were added.
int add(ShareFilesDb &store, const std::vector<std::string> &paths);
// Shares the entries with these ids no more.
void remove(ShareFilesDb &store, const std::vector<std::string> &ids);

} // namespace ShareList
