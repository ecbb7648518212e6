#include "Writeback.h"

#include <fcntl.h>

#include <cerrno>

namespace pathutil {

void startWriteback(int fd, off_t from, off_t length)
{
    ::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
}

int waitForWriteback(int fd, off_t from, off_t length)
{
    if (::sync_file_range(fd, from, length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
        return 0;
    const int err = errno;
    // Lost data fails the file; anything else says only that the call does
    // not apply here.
    return err == EIO || err == ENOSPC || err == EDQUOT ? err : 0;
}

void dropCached(int fd, off_t from, off_t length)
{
    ::posix_fadvise(fd, from, length, POSIX_FADV_DONTNEED);
}

} // namespace pathutil
