/*
 * Builds share records with a fresh uid, converts them to and from JSON objects, and measures a
 * file's size or a folder's regular-file bytes and count. Size and files use -1 for unknown: JSON
 * output leaves negative figures out, and reading turns a missing, non-integer or negative figure
 * back into -1. A folder is walked with nftw without following links, its counters reached through
 * a thread-local pointer, and an incomplete walk leaves both figures -1.
 */
#include "ShareFile.h"

#include "core/Uuid.h"

#include <ftw.h>
#include <sys/stat.h>

ShareFile newShareFile(const std::string &name, const std::string &uri, const std::string &mime,
                       const std::string &thumb, bool folder)
{
    return ShareFile{newUuid(), name, uri, mime, thumb, folder};
}

JsonPtr shareFileToJson(const ShareFile &file)
{
    JsonPtr o(json_object_new_object());
    jsonAdd(o.get(), "uid", file.uid);
    jsonAdd(o.get(), "name", file.name);
    jsonAdd(o.get(), "uri", file.uri);
    jsonAdd(o.get(), "mime", file.mime);
    jsonAdd(o.get(), "thumb", file.thumb);
    jsonAddBool(o.get(), "isFolder", file.folder);
    // A negative figure means unknown, so the key is left out and the reader gets -1 again.
    if (file.size >= 0)
        jsonAddInt64(o.get(), "size", file.size);
    if (file.files >= 0)
        jsonAddInt64(o.get(), "files", file.files);
    return o;
}

ShareFile shareFileFromJson(json_object *obj)
{
    ShareFile f;
    f.uid = jsonString(obj, "uid");
    f.name = jsonString(obj, "name");
    f.uri = jsonString(obj, "uri");
    f.mime = jsonString(obj, "mime");
    f.thumb = jsonString(obj, "thumb");
    f.folder = jsonBool(obj, "isFolder");
    // Another device's figures: shown, never trusted for anything else.
    const auto figure = [obj](const char *key) -> int64_t {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int))
            return -1;
        const int64_t n = json_object_get_int64(v);
        return n >= 0 ? n : -1;
    };
    f.size = figure("size");
    // A plain file's count is always -1, whatever the sender sent.
    f.files = f.folder ? figure("files") : -1;
    return f;
}

namespace {

// One folder walk at a time per thread: nftw takes no context of its own.
struct Walk {
    int64_t bytes = 0;
    int64_t files = 0;
    int64_t entries = 0;
    int64_t maxEntries = 0;
    bool whole = true;
};
thread_local Walk *t_walk = nullptr;

int countEntry(const char *, const struct stat *st, int type, struct FTW *)
{
    Walk &w = *t_walk;
    // The root folder counts as an entry: with maxEntries 3, the fourth entry visited ends the
    // walk and nothing is kept.
    if (++w.entries > w.maxEntries || type == FTW_DNR || type == FTW_NS) {
        w.whole = false;
        return 1; // stops the walk
    }
    if (type == FTW_F && S_ISREG(st->st_mode)) {
        ++w.files;
        w.bytes += st->st_size;
    }
    return 0;
}

} // namespace

void measureShareFile(ShareFile &file, int64_t maxEntries)
{
    file.size = -1;
    file.files = -1;
    struct stat st {};
    // lstat does not follow a link at uri, so a link measures as unknown.
    if (::lstat(file.uri.c_str(), &st) != 0)
        return;
    if (!file.folder) {
        if (S_ISREG(st.st_mode))
            file.size = st.st_size;
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    Walk walk;
    walk.maxEntries = maxEntries;
    t_walk = &walk;
    // FTW_PHYS keeps nftw from following links, so only regular files inside the folder add to the
    // counts.
    const int stopped = ::nftw(file.uri.c_str(), countEntry, 16, FTW_PHYS);
    t_walk = nullptr;
    if (stopped != 0 || !walk.whole)
        return;
    file.size = walk.bytes;
    file.files = walk.files;
}
