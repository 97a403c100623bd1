#pragma once

#include <span>
#include <cstdint>

#include "core/Clock.h"

namespace kestova {

// The optional diagnostic dump of the captured PCM: one new file per session
// on the user's Desktop, named after the session's start time, holding the
// chunks exactly as the pipeline delivered them. Failures are logged and
// never reach the stream.
//
// Not thread-safe: its owner calls it on one serial queue (the server's
// raw-file queue). The clock must outlive the writer.
class RawPcmDumpWriter {
public:
    explicit RawPcmDumpWriter(Clock& clock) : clock_(clock) {}
    ~RawPcmDumpWriter() { close(); }

    RawPcmDumpWriter(const RawPcmDumpWriter&) = delete;
    RawPcmDumpWriter& operator=(const RawPcmDumpWriter&) = delete;

    // Closes the current file and creates the next one.
    void open();
    // Appends to the open file; nothing when none is open.
    void write(std::span<const std::uint8_t> chunk);
    void close();

private:
    Clock& clock_;
    int descriptor_ = -1;
};

}  // namespace kestova
