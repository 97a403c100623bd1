#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/Base64.h"

namespace kestova {

// What one read of a connection delivered: bytes (possibly none), whether the
// peer has finished sending, or an error that ends the connection.
struct ByteConnectionRead {
    Bytes bytes;
    bool peerFinished = false;
    bool failed = false;
};

// The byte stream one local HTTP exchange runs over: a plain TCP socket or a
// TLS stream. Handlers run on the connection's own executor (the server's
// queue); at most one read and one write are outstanding at a time.
class ByteConnection {
public:
    virtual ~ByteConnection() = default;

    // Reads at least 1 and at most maximumBytes bytes.
    virtual void asyncReadSome(std::size_t maximumBytes, std::function<void(ByteConnectionRead)> onRead) = 0;
    // Writes every byte, then closes the connection whether or not the write
    // succeeded, then calls onClosed.
    virtual void asyncWriteAllThenClose(Bytes bytes, std::function<void()> onClosed) = 0;
    // Closes without writing anything.
    virtual void close() = 0;
};

}  // namespace kestova
