// Packets of one input, decoded straight into room a sink gives, cut where the caller asks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "input/input.h"

struct PumpResult {
    int64_t bytes = 0;          // PCM stored
    bool decode_failed = false; // a packet or its decoding failed: not the regular end
    bool sink_failed = false;   // the sink had no room: writing failed
    bool short_of_memory = false; // the failure was a packet's payload that memory could not hold
};

// Decodes from where in stands until limit bytes are stored or the stream ends. The sink has
// uint8_t *claim(size_t) (null: stop) and advance(size_t); stop, when set, ends it early.
template <typename Sink>
PumpResult pump(InputFile &in, int64_t limit, Sink &sink, const std::atomic<bool> *stop = nullptr)
{
    PumpResult r;
    while (r.bytes < limit) {
        if (stop && stop->load(std::memory_order_relaxed))
            break;
        int ret = in.next_packet();
        if (ret <= 0) {
            r.decode_failed = ret < 0;
            r.short_of_memory = packet_short_of_memory(ret);
            break;
        }
        uint8_t *room = sink.claim(static_cast<size_t>(ret));
        if (!room) {
            r.sink_failed = true;
            break;
        }
        ret = in.decode(room, ret);
        if (ret < 0) {
            r.decode_failed = true;
            break;
        }
        int64_t kept = std::min<int64_t>(ret, limit - r.bytes); // the last packet is cut
        sink.advance(static_cast<size_t>(kept));
        r.bytes += kept;
    }
    return r;
}
