// Helpers shared by the tests: the built plugin, the framework path, peers run as processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/avformat.h"
#include "tests/flac_fixture.h"

// Loads the built module once per process through dlopen and calls its plugin_open.
void load_built_plugin();

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a shell command, capturing both streams.
CommandResult run_command(const std::string &command);
// The built mediaconv as a user runs it, with args as the shell reads them.
CommandResult mediaconv(const std::string &args);
std::string shell_quote(const std::string &s);
// shell_quote, short: command lines in tests are built of it.
std::string q(const std::string &s);
// The built mediaconv's path.
extern const std::string MC;

// The data chunk of a WAV file.
std::vector<uint8_t> wav_data(const std::string &path);
// The body of a WAV (RIFF or RF64) chunk; a size of 0xFFFFFFFF runs to the end. Throws when absent.
std::vector<uint8_t> riff_chunk(const std::vector<uint8_t> &file, const char *id);
std::vector<uint8_t> read_file(const std::string &path);

// What `flac -d` makes of a file: the PCM of its WAV output.
std::vector<uint8_t> flac_reference_pcm(const std::string &flac_path);

// Every packet of a file opened through the framework, and how reading ended.
struct Decoded {
    int open_result = 0;
    std::vector<std::vector<uint8_t>> packets;
    int end_code = 0; // the first negative read result
    std::vector<uint8_t> joined() const;
};
Decoded decode_through_framework(const std::string &path, size_t max_packets = SIZE_MAX);

// A temporary folder, removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
};

// Captures what the process prints to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string finish();

private:
    int saved = -1;
    std::string file;
    bool done = false;
};

// Writes bytes to path, replacing what it held; the test fails when it cannot be opened.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
// Writes bytes to path, replacing what it held, and says nothing when it cannot be opened.
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
// write_bytes for text.
void write_text(const std::string &path, const std::string &text);
// The records of JSON Lines text, one a line.
std::vector<nlohmann::json> lines_of(const std::string &text);
// How many of mediaconv's temporaries (.mediaconv-*) a folder holds.
size_t leftovers(const std::string &dir);
// The little-endian 32-bit value at a byte offset.
uint32_t le32(const std::vector<uint8_t> &b, size_t at);
// Comments for every tag the containers carry, a UTF-8 title among them.
extern const std::vector<std::vector<std::string>> TAGS;
// A file of the default signal whose title is UTF-8.
Fixture fixture(unsigned channels = 2, unsigned bits = 16, uint64_t samples = 30000);
// An album to split: stereo 16-bit in blocks of 4096, lightly compressed, its own signal if given.
Fixture album(unsigned rate, uint64_t samples, std::function<int32_t(unsigned, uint64_t)> signal = nullptr);

// A shell command started in the background.
struct Spawned {
    pid_t pid = -1;
    explicit Spawned(const std::string &command);
    // The exit code, or 128 + the signal that ended it.
    int wait();
    bool running() const;
};
