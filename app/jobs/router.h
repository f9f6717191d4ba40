// The sink a plan's decoding goes into: the PCM of the disc, in order, cut into the pairs that
// cover it; each pair's writer opened at its first sample and finished at its last; the MD5 of
// a whole stream taken on the side.
#pragma once

#include <span>
#include <vector>

#include "plan.h"

class PlanRouter final : public PcmSink {
public:
    // Into pairs (a plan's, or one of them); alone: they are their job's only output, whose
    // writing makes the progress.
    PlanRouter(std::span<Pair> pairs, const PcmLayout &layout, const ConvertSettings &settings, bool skip_complete, bool alone);

    // What comes next is disc sample at; md5, when set, takes all of it too.
    void begin_run(int64_t at, StreamMd5 *md5);
    uint8_t *claim(size_t bytes) override;
    void advance(size_t bytes) override;
    // Opens pair i before anything is decoded; false when it cannot be.
    bool open_now(size_t i) { return open(pairs[i]); }
    // The stream ended cleanly: a pair that runs to its end is finished with it; with any, also
    // a pair whose end it did not reach.
    void end_of_stream(bool any);

    int64_t position() const { return pos; }
    bool failed() const { return failure_.has_value(); }
    bool reader_gone() const { return reader_gone_; }
    const Failure &failure() const { return *failure_; }
    // The pair whose output failed.
    const Pair *failed_pair() const { return failed_pair_; }
    // What the outputs opened have to say (name, text), each once.
    const std::vector<std::pair<std::string, std::string>> &notes() const { return notes_; }
private:
    Pair *pair_at(int64_t sample);
    // Readies p for its first sample; false when its output cannot be written.
    bool open(Pair &p);
    bool open_writer(Pair &p);
    void writer_failed(Pair &p);
    bool silent(const uint8_t *data, size_t bytes) const;
    // The pair's output is written (not only checked or measured).
    bool writes(const Pair &p) const;
    void measure(Pair &p, const uint8_t *data, size_t bytes);
    // Frames bytes of data into p, from its current sample on; false when writing failed.
    bool put(Pair &p, const uint8_t *data, size_t bytes);
    void received(Pair &p, const uint8_t *data, size_t bytes);
    void finish(Pair &p);
    // What p's writer has to say, once.
    void take_note(const Pair &p);
    void fail(Pair &p, const Failure &why);

    std::span<Pair> pairs;
    const bool alone;
    const PcmLayout layout;
    const size_t frame_bytes;
    const ConvertSettings &settings;
    const bool skip_complete;
    size_t at = 0;   // the pair being written, or the next
    int64_t pos = 0; // the disc's sample that comes next
    StreamMd5 *md5 = nullptr;
    std::vector<uint8_t> staging;
    uint8_t *room = nullptr;
    Pair *direct = nullptr; // the claimed room is this pair's own (or the hash's, when it has no writer)
    bool room_is_md5 = false;
    std::optional<Failure> failure_;
    const Pair *failed_pair_ = nullptr;
    std::vector<std::pair<std::string, std::string>> notes_;
    bool reader_gone_ = false; // a failed writer's reader went away
};
