// Writeback of a written file's pages and their removal from the page cache:
// how received files are kept from piling up in memory.
#pragma once

#include <sys/types.h>

namespace pathutil {

// Starts writing the byte range of fd to the disk without waiting (length 0:
// to the end of the file). Only a hint: errors show when waited for.
void startWriteback(int fd, off_t from, off_t length);

// Waits until the byte range of fd is on the disk (length 0: to the end),
// starting what was not started yet. 0, or the errno of data that could not
// be written (EIO, ENOSPC, EDQUOT); a file system that cannot tell answers 0,
// and the sync that follows reports for it.
int waitForWriteback(int fd, off_t from, off_t length);

// Lets the cached pages of the byte range (length 0: to the end) go; only
// pages already on the disk leave.
void dropCached(int fd, off_t from, off_t length);

} // namespace pathutil
