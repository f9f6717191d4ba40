// Decoding on past damage, for decode_plan.
#pragma once

#include <optional>
#include <string>

#include "decode/decode.h"

// From disc sample at of the file at path, where decoding failed (or, failed false, where its
// stream ended cleanly), to end (unset: the stream's end): each try opens the file again and
// seeks to the next frame header that is sound, until one decodes; the samples between are
// silence, and a range of damage. Its bytes are those added to sink.
DecodeResult decode_past_damage(const std::string &path, const StreamFormat &format, int64_t at, std::optional<int64_t> end,
                                bool failed, PcmSink &sink);
