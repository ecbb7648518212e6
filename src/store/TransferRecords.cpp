/*
 * Converts the transfer records to and from json-c objects, builds fresh records, derives where a
 * received file is saved, and checks store ids. The file form sent to the peer carries only
 * identity, size, name and type, while the reader also accepts the local columns, so one reader
 * serves both forms. Status JSON omits optional members that hold their defaults, and the readers
 * give those defaults back or drop counts that cannot be true. The path and id checks guard values
 * that may come from another device before they become parts of local paths.
 */
#include "TransferRecords.h"

#include "core/PeerText.h"
#include "core/Uuid.h"
#include "pathutil/PathUtil.h"

#include <algorithm>
#include <ctime>

JsonPtr transferFileToJson(const TransferFile &file)
{
    JsonPtr o(json_object_new_object());
    jsonAdd(o.get(), "uid", file.uid);
    jsonAdd(o.get(), "tid", file.tid);
    jsonAdd(o.get(), "shareid", file.shareid);
    jsonAddInt64(o.get(), "total", file.total);
    jsonAdd(o.get(), "file_name", file.file_name);
    jsonAdd(o.get(), "mime", file.mime);
    return o;
}

TransferFile transferFileFromJson(json_object *obj)
{
    TransferFile f;
    f.uid = jsonString(obj, "uid");
    f.tid = jsonString(obj, "tid");
    f.shareid = jsonString(obj, "shareid");
    f.status.status = jsonInt(obj, "status");
    f.status.error = jsonString(obj, "error");
    f.root = jsonString(obj, "root");
    f.uri = jsonString(obj, "uri");
    f.thumb = jsonString(obj, "thumb");
    f.status.offset = jsonInt64(obj, "offset");
    f.total = jsonInt64(obj, "total");
    f.save_path = jsonString(obj, "save_path");
    f.file_name = jsonString(obj, "file_name");
    f.mime = jsonString(obj, "mime");
    return f;
}

JsonPtr transferTaskToJson(const TransferTask &task, const std::vector<TransferFile> &files)
{
    JsonPtr o(json_object_new_object());
    jsonAdd(o.get(), "uid", task.uid);
    jsonAdd(o.get(), "ip", task.ip);
    jsonAddInt(o.get(), "port", task.port);
    jsonAdd(o.get(), "pwd", task.pwd);
    jsonAdd(o.get(), "remote_uid", task.remote_uid);
    jsonAdd(o.get(), "remote_name", task.remote_name);
    jsonAdd(o.get(), "remote_type", task.remote_type);
    jsonAdd(o.get(), "local_uid", task.local_uid);
    jsonAddInt(o.get(), "from_me", task.from_me);
    jsonAddInt(o.get(), "started", task.started);
    jsonAdd(o.get(), "root", task.root);
    jsonAddInt64(o.get(), "created", task.created);
    json_object *array = json_object_new_array();
    for (const TransferFile &f : files)
        json_object_array_add(array, transferFileToJson(f).release());
    json_object_object_add(o.get(), "files", array);
    return o;
}

TransferTask transferTaskFromJson(json_object *obj, std::vector<TransferFile> *files)
{
    TransferTask t;
    t.uid = jsonString(obj, "uid");
    t.ip = jsonString(obj, "ip");
    t.port = jsonInt(obj, "port");
    t.pwd = jsonString(obj, "pwd");
    t.remote_uid = jsonString(obj, "remote_uid");
    t.remote_name = jsonString(obj, "remote_name");
    t.remote_type = jsonString(obj, "remote_type");
    t.local_uid = jsonString(obj, "local_uid");
    t.from_me = jsonInt(obj, "from_me");
    t.started = jsonInt(obj, "started");
    t.root = jsonString(obj, "root");
    t.created = jsonInt64(obj, "created");
    // A null files skips the list. Otherwise it is cleared even when obj has no "files" array,
    // which leaves it empty.
    if (files) {
        files->clear();
        json_object *array = nullptr;
        if (obj && json_object_is_type(obj, json_type_object) && json_object_object_get_ex(obj, "files", &array) &&
            json_object_is_type(array, json_type_array)) {
            const size_t n = json_object_array_length(array);
            for (size_t i = 0; i < n; ++i)
                files->push_back(transferFileFromJson(json_object_array_get_idx(array, i)));
        }
    }
    return t;
}

JsonPtr fileStatusToJson(const TransferFileStatus &status)
{
    JsonPtr o(json_object_new_object());
    jsonAddInt(o.get(), "status", status.status);
    jsonAddBool(o.get(), "remote", status.remote);
    jsonAddInt64(o.get(), "offset", status.offset);
    jsonAdd(o.get(), "error", status.error);
    // desc, etag, unverified and refetched are written only when they differ from their defaults,
    // which fileStatusFromJson gives back when they are absent.
    if (!status.desc.empty())
        jsonAdd(o.get(), "desc", status.desc);
    addFolderCount(o.get(), status);
    if (!status.etag.empty())
        jsonAdd(o.get(), "etag", status.etag);
    if (status.unverified)
        jsonAddBool(o.get(), "unverified", true);
    if (status.refetched > 0)
        jsonAddInt(o.get(), "refetched", status.refetched);
    return o;
}

void addFolderCount(json_object *obj, const TransferFileStatus &status)
{
    // files below 0 means "not counted", so nothing is written. readFolderCount needs a "files"
    // member, so the reader then keeps its own -1.
    if (status.files < 0)
        return;
    jsonAddInt(obj, "files", status.files);
    jsonAddInt(obj, "files_done", status.filesDone);
    jsonAddInt64(obj, "files_size", status.filesBytes);
}

void readFolderCount(json_object *obj, TransferFileStatus *status)
{
    json_object *counted = nullptr;
    // The presence of "files" gates the read; the three values are then read and checked together.
    if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, "files", &counted))
        return;
    const int32_t files = jsonInt(obj, "files");
    const int32_t done = jsonInt(obj, "files_done");
    const int64_t bytes = jsonInt64(obj, "files_size");
    // Counts from a peer are shown only: any that cannot be true are dropped.
    if (files < 0 || done < 0 || done > files || bytes < 0)
        return;
    status->files = files;
    status->filesDone = done;
    status->filesBytes = bytes;
}

TransferFileStatus fileStatusFromJson(json_object *obj)
{
    TransferFileStatus s;
    s.status = jsonInt(obj, "status");
    s.remote = jsonBool(obj, "remote");
    s.offset = jsonInt64(obj, "offset");
    s.error = jsonString(obj, "error");
    s.desc = jsonString(obj, "desc");
    readFolderCount(obj, &s);
    s.etag = jsonString(obj, "etag");
    s.unverified = jsonBool(obj, "unverified");
    // A negative refetched is raised to 0.
    s.refetched = std::max(jsonInt(obj, "refetched"), 0);
    return s;
}

JsonPtr taskStatusToJson(const TransferTaskStatus &status)
{
    JsonPtr o(json_object_new_object());
    jsonAddInt(o.get(), "total", status.total);
    jsonAddInt(o.get(), "failed", status.failed);
    jsonAddBool(o.get(), "remote", status.remote);
    jsonAddInt(o.get(), "successes", status.successes);
    jsonAdd(o.get(), "error", status.error);
    return o;
}

TransferTaskStatus taskStatusFromJson(json_object *obj)
{
    TransferTaskStatus s;
    s.total = jsonInt(obj, "total");
    s.failed = jsonInt(obj, "failed");
    s.remote = jsonBool(obj, "remote");
    s.successes = jsonInt(obj, "successes");
    s.error = jsonString(obj, "error");
    return s;
}

TransferTask mirrorForPeer(const TransferTask &task, const DeviceIdentity &local)
{
    // Fields not set below are copied, so uid, created, started and root match the original.
    // Example: a task with from_me 1 and remote_uid P mirrors to from_me 0 and local_uid P, with
    // the local device as its remote.
    TransferTask m = task;
    m.ip.clear();
    m.port = local.port;
    m.pwd = local.pwd;
    m.remote_uid = local.uid;
    m.remote_name = local.name;
    m.remote_type = local.type;
    m.local_uid = task.remote_uid;
    m.from_me = task.from_me ? 0 : 1;
    return m;
}

TransferTask newOutgoingTask(const std::string &localUid, const std::string &ip, int32_t port,
                             const std::string &peerUid, const std::string &peerName, const std::string &peerType)
{
    TransferTask t;
    // created is wall-clock seconds from time(nullptr); pwd and root stay empty for the caller to
    // fill.
    t.uid = newUuid();
    t.ip = ip;
    t.port = port;
    t.remote_uid = peerUid;
    t.remote_name = peerName;
    t.remote_type = peerType;
    t.local_uid = localUid;
    t.from_me = 1;
    t.started = 0;
    t.created = static_cast<int64_t>(std::time(nullptr));
    return t;
}

TransferFile newTransferFile(const std::string &tid, const std::string &root, const std::string &uri,
                             const std::string &thumb, const std::string &fileName, const std::string &mime,
                             int64_t total)
{
    TransferFile f;
    f.uid = newUuid();
    f.tid = tid;
    f.root = root;
    f.uri = uri;
    f.thumb = thumb;
    f.file_name = fileName;
    f.mime = mime;
    f.total = total;
    return f;
}

bool relativeSavePath(const TransferFile &file, std::string *out, std::string *error)
{
    if (!pathutil::isSafeRelativePath(file.root)) {
        if (error)
            *error = "Unsafe folder in received file: " + file.root;
        return false;
    }
    // The name is checked after encoding, so the test applies to the name as it will be joined
    // into the path.
    const std::string name = pathutil::encodeFileNameWin(file.file_name);
    if (!pathutil::isSafeEncodedName(name)) {
        if (error)
            *error = file.file_name.empty() ? "Received file has no name." : "Unsafe received file name.";
        return false;
    }
    *out = file.root.empty() ? name : file.root + "/" + name;
    return true;
}

bool savePathIn(const std::string &saveFolder, const TransferFile &file, std::string *out, std::string *error)
{
    if (saveFolder.empty()) {
        if (error)
            *error = "No save folder.";
        return false;
    }
    std::string relative;
    if (!relativeSavePath(file, &relative, error))
        return false;
    // Avoids a double slash: "/s/" and "/s" both give "/s/a.txt" for the relative path "a.txt".
    if (saveFolder.back() == '/')
        *out = saveFolder + relative;
    else
        *out = saveFolder + "/" + relative;
    return true;
}

bool isValidStoreId(const std::string &id)
{
    // The 64-byte cap and the character set keep each id a single path component. "status" is
    // refused because the file status files and the task summary share the task folder.
    if (id.empty() || id.size() > 64 || id == "status")
        return false;
    // Iterating as unsigned char makes every byte of 128 or above fall outside the ASCII ranges
    // and fail.
    for (unsigned char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

void failStatus(TransferFileStatus &status, bool remote, const std::string &error)
{
    // -1 is the negative "failed" value that readTask counts into failed.
    status.status = -1;
    status.remote = remote;
    status.error = clipText(error);
}
