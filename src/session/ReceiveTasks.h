// The one road by which files come to this device: an accepted offer, or the
// answer to a download of another device's shared entries, becomes a receive
// task in the store.
#pragma once

#include "SessionResult.h"

#include "client/PeerEndpoint.h"
#include "store/TransferRecords.h"

#include <string>
#include <vector>

// Done when folder names an existing folder; NoSuchFolder otherwise.
SessionResult checkSaveFolder(const std::string &folder);

// Stores task and its files as a task this device receives from the device at
// from, into saveFolder: whatever the sender wrote about where its files go and
// how far they got is dropped, every file gets a name below saveFolder that
// takes nothing over, and the task is written to the receive store of
// dataFolder. task and files become what was stored; on failure nothing was
// stored.
SessionResult storeReceiveTask(const std::string &dataFolder, TransferTask &task, std::vector<TransferFile> &files,
                               const std::string &saveFolder, const PeerEndpoint &from);
