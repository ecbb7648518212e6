/*
 * Implements the send BIO. Each BIO carries a Gathered state: writes copy records into its buffer,
 * which goes to the socket only when it fills or on a flush, and ctrl answers flush and
 * pending-byte queries. The method table is built once and shared by every BIO; newSendBio
 * attaches a fresh state, which the destroy hook deletes while leaving the socket open.
 */
#include "SendBio.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/socket.h>

namespace {

struct Gathered {
    int fd = -1;
    bool failed = false;
    std::unique_ptr<char[]> bytes{new char[kGathered]};
    size_t from = 0; // sent up to here
    size_t to = 0;   // gathered up to here
};

Gathered *stateOf(BIO *bio)
{
    return static_cast<Gathered *>(BIO_get_data(bio));
}

// Sends what is gathered until it is all out or the socket is full.
void sendGathered(Gathered &g)
{
    while (!g.failed && g.from < g.to) {
        // MSG_DONTWAIT keeps the call from blocking and MSG_NOSIGNAL keeps a closed peer from
        // raising SIGPIPE. A zero return, or any error other than EINTR and EAGAIN, marks the
        // state failed for good.
        const ssize_t sent = ::send(g.fd, g.bytes.get() + g.from, g.to - g.from, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            g.from += static_cast<size_t>(sent);
        else if (sent < 0 && errno == EINTR)
            continue;
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            g.failed = true;
    }
    if (g.from == g.to) {
        g.from = g.to = 0;
    } else if (g.from >= kGathered / 2) {
        // Room for the next records, at the cost of copying at most half.
        std::memmove(g.bytes.get(), g.bytes.get() + g.from, g.to - g.from);
        // Example: with 128 KiB gathered and 70 KiB sent, the 58 KiB left move to the front and
        // both offsets shift down by 70 KiB.
        g.to -= g.from;
        g.from = 0;
    }
}

int sendWrite(BIO *bio, const char *data, int length)
{
    BIO_clear_retry_flags(bio);
    Gathered *g = stateOf(bio);
    if (!g || g->failed)
        return -1;
    if (length <= 0)
        return 0;
    // A full buffer is sent before more is taken; if the socket accepts nothing, the write is
    // reported as retryable so OpenSSL calls again later with the same data.
    if (g->to == kGathered)
        sendGathered(*g);
    if (g->failed)
        return -1;
    if (g->to == kGathered) {
        BIO_set_retry_write(bio);
        return -1;
    }
    // A write may take less than asked. With 120 KiB gathered, only 8 KiB of a 16 KiB record fits,
    // and OpenSSL passes the rest in its next call.
    const size_t taken = std::min(static_cast<size_t>(length), kGathered - g->to);
    std::memcpy(g->bytes.get() + g->to, data, taken);
    g->to += taken;
    if (g->to == kGathered)
        sendGathered(*g);
    return static_cast<int>(taken);
}

long sendCtrl(BIO *bio, int cmd, long, void *)
{
    Gathered *g = stateOf(bio);
    if (!g)
        return 0;
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        BIO_clear_retry_flags(bio);
        sendGathered(*g);
        if (g->failed)
            return -1;
        if (g->from < g->to) {
            BIO_set_retry_write(bio);
            return -1;
        }
        return 1;
    case BIO_CTRL_WPENDING:
        return static_cast<long>(g->to - g->from);
    default:
        return 0;
    }
}

int sendCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

int sendDestroy(BIO *bio)
{
    delete stateOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD *sendMethod()
{
    // Built once on first use; if BIO_meth_new fails, the null is kept and every newSendBio
    // returns nullptr.
    static BIO_METHOD *const method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lanferry send");
        if (m) {
            BIO_meth_set_write(m, sendWrite);
            BIO_meth_set_ctrl(m, sendCtrl);
            BIO_meth_set_create(m, sendCreate);
            BIO_meth_set_destroy(m, sendDestroy);
        }
        return m;
    }();
    return method;
}

} // namespace

BIO *newSendBio(int fd)
{
    const BIO_METHOD *method = sendMethod();
    if (!method)
        return nullptr;
    auto state = std::make_unique<Gathered>();
    state->fd = fd;
    BIO *bio = BIO_new(method);
    // When BIO_new fails, the state is still owned by the unique_ptr and is freed on return.
    if (bio)
        BIO_set_data(bio, state.release());
    return bio;
}
