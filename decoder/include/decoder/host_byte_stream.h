// The plugin's view of the open file: the framework's byte context, with 32-bit positions.
#pragma once

#include <cstdint>

#include "host/avformat.h"

class HostByteStream {
public:
    // Rewinds the context: reading starts at the file's first byte whatever probing read.
    explicit HostByteStream(ByteIOContext *byte_context);
    // Hands the context back to the framework, which closes the file with the input.
    virtual ~HostByteStream();

    HostByteStream(const HostByteStream &) = delete;
    HostByteStream &operator=(const HostByteStream &) = delete;

    // Always 0; *stored gets the framework's count, 0 at the end of the data.
    int read(void *buffer, int32_t n, int32_t *stored);
    // 0, or -1 when the framework answers exactly -1.
    int seek(int32_t position, int origin);
    int32_t tell();
    int32_t size();
    bool eof();

private:
    ByteIOContext *byte_context; // the format context's own pb; not owned
};
