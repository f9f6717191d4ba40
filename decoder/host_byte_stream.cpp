/*
 * Forwards reads, seeks and position queries to the host's byte context and narrows the positions
 * to 32 bits; the end of the data is found by comparing position with size.
 */
#include "decoder/host_byte_stream.h"

HostByteStream::HostByteStream(ByteIOContext *byte_context) : byte_context(byte_context)
{
    host_io_seek(byte_context, 0, SEEK_SET);
}

HostByteStream::~HostByteStream()
{
    host_io_release(byte_context);
}

int HostByteStream::read(void *buffer, int32_t n, int32_t *stored)
{
    *stored = host_io_read(byte_context, static_cast<unsigned char *>(buffer), n);
    return 0;
}

int HostByteStream::seek(int32_t position, int origin)
{
    return host_io_seek(byte_context, static_cast<int64_t>(position), origin) == -1 ? -1 : 0;
}

int32_t HostByteStream::tell()
{
    // An answer of -1 survives both casts: it becomes 0xFFFFFFFF, then -1 again.
    return static_cast<int32_t>(static_cast<uint32_t>(host_io_tell(byte_context)));
}

int32_t HostByteStream::size()
{
    return static_cast<int32_t>(static_cast<uint32_t>(host_handle_size(host_io_handle(byte_context))));
}

bool HostByteStream::eof()
{
    int32_t position = tell();
    return position >= size();
}
