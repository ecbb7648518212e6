// A write-only OpenSSL BIO over a connected socket, which never blocks and
// never raises SIGPIPE. A large answer is encrypted straight into the socket
// through it, record after record, instead of through a memory pair and one
// asynchronous operation per record. The records are gathered and sent
// kGathered bytes at a time: one send() per TLS record (16 KiB) was a system
// call for every 16 KiB of a file.
#pragma once

#include <cstddef>
#include <openssl/bio.h>

// Bytes of records gathered before they are sent.
constexpr size_t kGathered = 128 * 1024;

// A new BIO writing to `fd`, which it does not own (freeing the BIO leaves
// the socket open). A full socket buffer shows as a retryable write, and so
// does a flush (BIO_flush) that could not send everything; a failed send
// fails every later write and flush. nullptr when OpenSSL cannot allocate it.
BIO *newSendBio(int fd);
