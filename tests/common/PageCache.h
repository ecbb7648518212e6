// How much of a file is in the page cache, for tests of what the receiver
// leaves cached.
#pragma once

#include <QString>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// Pages of the file at path cached in its first length bytes (the whole file
// when length is negative), or -1 when it cannot be looked at.
inline int cachedPages(const QString &path, int64_t length = -1)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const size_t size = static_cast<size_t>(length < 0 ? st.st_size : std::min<int64_t>(length, st.st_size));
    // Mapping reads nothing: mincore then tells what the cache holds.
    void *map = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
    ::close(fd);
    if (size == 0)
        return 0;
    if (map == MAP_FAILED)
        return -1;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    const int ok = ::mincore(map, size, resident.data());
    ::munmap(map, size);
    if (ok != 0)
        return -1;
    return static_cast<int>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

// True on tmpfs, where a file's pages are the file itself and never leave.
inline bool inMemoryFileSystem(const QString &path)
{
    struct statfs fs {};
    return ::statfs(path.toLocal8Bit().constData(), &fs) == 0 && fs.f_type == 0x01021994;
}
