// Pulling one file, piece by piece and resumably, or one folder listing from
// the sending device. The bytes reach the disk through the landing code
// (store/Landing.h) and nothing else.
#pragma once

#include "LanferryHttpClient.h"
#include "PeerEndpoint.h"

#include "store/Landing.h"
#include "store/SavePaths.h"
#include "store/TaskDirFileDb.h"
#include "store/TransferRecords.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// 200 answers with no bytes and no end marker tolerated in a row.
constexpr int kMaxEmptyPieces = 3;

using FileStatusCallback = std::function<void(const TransferFileStatus &status)>;

// One "/file/read" request; a busy sender (503) is asked again after its
// pause, for up to two minutes. A failure (no address, a non-200 answer, a
// failed request) sets status -1 with remote true and the reason in error.
// With okBodySink, a 200 answer's body goes there as it arrives instead of
// into the answer.
HttpResponse requestPiece(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key,
                          const std::string &fid, const std::string &subpath, int64_t offset,
                          TransferFileStatus &status, const CurlEasy::Sink *okBodySink = nullptr,
                          const std::string &ifMatch = std::string());

// Receives into the destination's partial file (partialFileName, beside it),
// continuing at from.offset when that file exists (a larger offset is cut to
// its size, and anything past the offset is dropped), and renames it to the
// destination after the last piece without replacing anything: when the name
// is taken by other bytes, the file takes the first free numbered name, and
// landed (when not null) tells the relative path it got. onPiece gets the
// status after every piece but the last; onComplete once after the rename.
// A file whose end comes before the offered size (target.total) fails and
// keeps its partial name.
// Every piece asks for the version of the file (its entity tag, from.etag
// or the first piece's) that the bytes already there came from. When the
// sender's file is another version by now, the file is fetched again from
// its start (refetched counts it; a few times at most in one call). Bytes
// from before the call of no known version are fetched again from a sender
// that tags versions. A piece whose digest does not match is asked for once
// more, then the file fails. Pieces without a tag or digest are taken and
// the status marked unverified.
// Answers status 1, or -1 with the reason; offset always tells how many bytes
// of the partial file are valid, and etag their version.
TransferFileStatus receiveFile(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key,
                               const std::string &fid, const std::string &subpath, const TransferFileStatus &from,
                               const ReceiveTarget &target, const FileStatusCallback &onPiece,
                               const FileStatusCallback &onComplete, LandedFile *landed = nullptr);

// Whether a failed file failed because the sending device no longer has it
// (as opposed to a failure of the connection, of this device's disk, or of
// the sender's reading).
bool isGoneOnSender(const TransferFileStatus &status);

// Lands a file whose first piece was fetched whole into memory (answer, from
// LanferryHttpClient::fileReadWhole, with its overflow flag): writes it to the partial file and
// renames that as receiveFile does. Status 0 when the answer is not the whole
// file (no end marker: the file grew, or the sender's pieces are shorter),
// its bytes do not match its digest, or the sender was busy (503), which
// receiveFile then fetches piece by piece (asking once more, then failing); 1
// when landed; -1 with the reason, as receiveFile would fail on that answer.
TransferFileStatus landWholeFile(const HttpResponse &answer, bool overflow, const TaskKey &key, const std::string &fid,
                                 const std::string &subpath, const ReceiveTarget &target, LandedFile *landed = nullptr);

// Lists one folder level of a folder entry; each row's subpath is joined to
// the requested one. A listed name that is empty, "." or "..", or that holds
// "/" or a NUL fails the whole listing. Status 1 on success.
TransferFileStatus listRemoteDirectory(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key,
                                       const std::string &fid, const std::string &subpath,
                                       std::vector<DirTaskEntry> *entries);
