// The writer thread: decoded PCM goes into a small queue of chunks, and a thread of its own puts
// the container's header and the samples into the output while the caller decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/containers.h"
#include "app/output_file.h"
#include "app/verify.h"

class PcmWriter {
public:
    // With verify, the samples' MD5 must equal it, or commit fails.
    PcmWriter(std::unique_ptr<OutputFile> out, Container container, const HeaderInfo &info,
              std::optional<Md5> verify = std::nullopt);
    // An output that was not committed is removed.
    ~PcmWriter();
    PcmWriter(const PcmWriter &) = delete;
    PcmWriter &operator=(const PcmWriter &) = delete;

    // Room for bytes more of interleaved PCM in the packets' layout; null once writing failed.
    uint8_t *claim(size_t bytes);
    // The caller stored bytes (at most what it claimed) at the claimed place.
    void advance(size_t bytes);
    // Writes what is left, completes the header and puts the output in place; false with a
    // reason, also for an earlier failure.
    bool commit(std::string &reason);
    // The failure was the reader of a pipe going away.
    bool reader_gone() const;

    struct Sink;

private:
    std::unique_ptr<Sink> sink;
};
