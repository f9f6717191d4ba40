// Helpers shared by the tests: the built plugin, the framework path, peers run as processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/avformat.h"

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
