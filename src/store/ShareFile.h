// One entry of the list of files and folders this device shares, and its JSON form.
#pragma once

#include "core/Json.h"

#include <cstdint>
#include <string>

struct ShareFile {
    std::string uid;
    std::string name; // display name
    std::string uri;  // local path of the file or folder
    std::string mime; // empty for folders
    std::string thumb;
    bool folder = false;
    // Bytes of the file, or of the files in the folder, and the folder's
    // count of files; -1 while unknown (never stored: measured when listed).
    int64_t size = -1;
    int64_t files = -1;
};

// A new entry with a fresh uid.
ShareFile newShareFile(const std::string &name, const std::string &uri, const std::string &mime,
                       const std::string &thumb, bool folder);

// "uid", "name", "uri", "mime", "thumb" and "isFolder" (boolean); "size"
// and "files" when known, which devices that do not know them ignore.
JsonPtr shareFileToJson(const ShareFile &file);
// Missing keys read as "" or false; a missing or unusable size or count as -1.
ShareFile shareFileFromJson(json_object *obj);

// Fills in file's size, and a folder's size and count of files, from the disk
// without following links. A folder of more than maxEntries entries, or one
// that cannot be read whole, stays unknown: listing the shares must stay cheap
// for any peer that asks.
void measureShareFile(ShareFile &file, int64_t maxEntries = 20000);
