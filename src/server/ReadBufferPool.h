// A fixed number of piece buffers, lent out one per answer being built or
// sent. An address holds its share (perAddress) whatever the others do, and
// more only while over half the pool is free, up to half of it: a peer that
// reads its answers slowly (or not at all) never holds everyone's. Takes
// never wait; the HTTPS front end parks the requests that find none and
// hands them the buffers as they come back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ReadBufferPool : public std::enable_shared_from_this<ReadBufferPool> {
public:
    ReadBufferPool(size_t count, size_t bufferSize, size_t perAddress);

    // A buffer of bufferSize bytes for address, back in the pool when the
    // last copy of the handle goes; null when the pool is closed, empty, or
    // address holds its share and the rest is wanted by others. Buffers are made on first
    // need and left uninitialised: only the bytes read are sent, and
    // clearing one made all of it resident.
    std::shared_ptr<char> tryTake(const std::string &address);
    // Whether address could take a buffer now.
    bool canTake(const std::string &address) const;
    // From now on every take fails; buffers still lent come back as usual.
    void close();
    // Called after a buffer came back (on the thread that let go of it,
    // holding no lock of the pool).
    void setOnReturn(std::function<void()> onReturn);
    size_t bufferSize() const { return m_bufferSize; }

private:
    void giveBack(char *buffer, const std::string &address);
    bool canTakeLocked(const std::string &address) const;

    const size_t m_count;
    const size_t m_bufferSize;
    const size_t m_perAddress;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<char[]>> m_free;
    size_t m_made = 0;
    size_t m_lent = 0;
    std::map<std::string, size_t> m_lentTo;
    bool m_closed = false;
    std::function<void()> m_onReturn;
};
