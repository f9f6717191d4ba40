// Where decoded PCM goes: room claimed before a packet is decoded into it, then advanced.
#pragma once

#include <cstddef>
#include <cstdint>

class PcmSink {
public:
    virtual ~PcmSink() = default;
    // Room for bytes more of interleaved PCM in the packets' layout; null: stop, writing failed.
    virtual uint8_t *claim(size_t bytes) = 0;
    // The caller stored bytes (at most what it claimed) at the claimed place.
    virtual void advance(size_t bytes) = 0;
};
