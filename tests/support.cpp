/*
 * Runs command-line tools, loads the plugin into the test process and carries bytes between files,
 * WAV chunks and fixtures. Tool runs go through run_command, which captures both output streams in
 * a TempDir and reads them back before that directory is removed. Reference PCM takes the same
 * path, then read_file and riff_chunk. decode_through_framework works in-process instead and
 * therefore loads the plugin before opening its input. Temporary directories and the redirected
 * stdout are undone by destructors, so a test that stops early still cleans up.
 */
#include "tests/support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/plugin.h"

void load_built_plugin()
{
    static std::once_flag once;
    // A throw leaves the flag unset, so a later call tries again; after a success further calls do
    // nothing. The handle is not closed, which keeps the plugin's code mapped.
    std::call_once(once, [] {
        void *handle = dlopen(FLACDEC_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        auto open = reinterpret_cast<HostPluginOpen>(dlsym(handle, HOST_PLUGIN_ENTRY));
        HostPluginFunction fn = nullptr;
        if (!open || open(&fn) != 0)
            throw std::runtime_error("plugin_open failed");
    });
}

std::string shell_quote(const std::string &s)
{
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'. An empty string becomes '', still one argument.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

CommandResult run_command(const std::string &command)
{
    TempDir dir;
    std::string out = dir.path + "/out", err = dir.path + "/err";
    CommandResult r;
    // The redirections are appended as text, so in a list such as "a; b" they apply to b alone.
    // Reading /dev/null gives a tool that prompts end of file instead of a hang.
    int status = std::system((command + " >" + out + " 2>" + err + " </dev/null").c_str());
    // -1 covers a shell killed by a signal and a failure to start one.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto text = [](const std::string &p) {
        std::vector<uint8_t> b = read_file(p);
        return std::string(b.begin(), b.end());
    };
    r.out = text(out);
    r.err = text(err);
    return r;
}

CommandResult mediaconv(const std::string &args)
{
    // Only the program path is quoted here; args reach the shell as written, so callers quote
    // their own paths.
    return run_command(shell_quote(MEDIACONV_PATH) + " " + args);
}

std::vector<uint8_t> read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> riff_chunk(const std::vector<uint8_t> &b, const char *id)
{
    // The length test comes first because the comparisons read up to byte 12.
    if (b.size() < 12 || (std::memcmp(b.data(), "RIFF", 4) != 0 && std::memcmp(b.data(), "RF64", 4) != 0) ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file");
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | static_cast<uint32_t>(b[at + 7]) << 24;
        // 0xFFFFFFFF is the RF64 placeholder for a size kept elsewhere, so the chunk is taken to
        // run to the end of the file. A cut-off chunk is clamped to the same end.
        size_t end = size == 0xFFFFFFFFu ? b.size() : std::min(b.size(), at + 8 + size);
        if (std::memcmp(b.data() + at, id, 4) == 0)
            return {b.begin() + static_cast<long>(at) + 8, b.begin() + static_cast<long>(end)};
        // Odd chunks are followed by a pad byte: one of size 5 at 12 ends at 25 and the next
        // starts at 26.
        at = end + (size & 1);
    }
    throw std::runtime_error(std::string("no ") + id + " chunk");
}

std::vector<uint8_t> wav_data(const std::string &path)
{
    return riff_chunk(read_file(path), "data");
}

std::vector<uint8_t> flac_reference_pcm(const std::string &flac_path)
{
    // Has to outlive the wav_data call, since its destructor deletes the WAV.
    TempDir dir;
    std::string wav = dir.path + "/ref.wav";
    CommandResult r = run_command("flac -d -s -f -o " + shell_quote(wav) + " " + shell_quote(flac_path));
    if (r.exit_code != 0)
        throw std::runtime_error("flac -d failed: " + r.err);
    return wav_data(wav);
}

std::vector<uint8_t> Decoded::joined() const
{
    std::vector<uint8_t> all;
    for (const auto &p : packets)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Decoded decode_through_framework(const std::string &path, size_t max_packets)
{
    load_built_plugin();
    Decoded d;
    AVFormatContext *ctx = nullptr;
    d.open_result = host_open_input_file(&ctx, path.c_str());
    if (d.open_result < 0)
        return d;
    AVPacket pkt{};
    // Stopping at max_packets leaves end_code untouched; only a negative read sets it.
    while (d.packets.size() < max_packets) {
        int n = host_read_packet(ctx, &pkt);
        if (n < 0) {
            d.end_code = n;
            break;
        }
        // Copied because the next read reuses pkt.
        d.packets.emplace_back(pkt.data, pkt.data + n);
    }
    host_free_packet(&pkt);
    host_close_input_file(ctx);
    return d;
}

TempDir::TempDir()
{
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/flacdec-dir-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
}

StdoutCapture::StdoutCapture()
{
    // Text already buffered belongs to the real stdout and would otherwise be flushed into the
    // capture file.
    std::fflush(stdout);
    char name[] = "/tmp/flacdec-stdout-XXXXXX";
    int fd = mkstemp(name);
    file = name;
    saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

std::string StdoutCapture::finish()
{
    // Restores stdout once; later calls, the destructor's included, only read the file again. The
    // flush must precede dup2 or buffered text would miss the capture.
    if (!done) {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        ::close(saved);
        done = true;
    }
    std::vector<uint8_t> b = read_file(file);
    return {b.begin(), b.end()};
}

StdoutCapture::~StdoutCapture()
{
    finish();
    ::unlink(file.c_str());
}

const std::string MC = MEDIACONV_PATH;

std::string q(const std::string &s)
{
    return shell_quote(s);
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    // A fatal assertion returns from this function only; the caller carries on.
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &b)
{
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<nlohmann::json> lines_of(const std::string &text)
{
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

size_t leftovers(const std::string &dir)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        n += e.path().filename().string().starts_with(".mediaconv-") ? 1 : 0;
    return n;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    // 01 02 00 00 reads as 513. All four bytes from at must exist.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

const std::vector<std::vector<std::string>> TAGS = {
    {"TITLE=Caf\xC3\xA9", "ARTIST=Someone", "ALBUM=Record", "COMMENT=Live", "DATE=2005", "TRACKNUMBER=3",
     "GENRE=Jazz"}};

Fixture fixture(unsigned channels, unsigned bits, uint64_t samples)
{
    return build_flac(channels, bits, samples, {{"TITLE=Caf\xC3\xA9"}});
}

Fixture album(unsigned rate, uint64_t samples, std::function<int32_t(unsigned, uint64_t)> signal)
{
    FixtureOptions o = layout_options({"", 2, 16, rate, 4096, samples});
    o.compression = 1;
    // An empty signal keeps the default one of the options.
    if (signal)
        o.signal = std::move(signal);
    return build_flac(o);
}

Spawned::Spawned(const std::string &command)
{
    pid = fork();
    if (pid == 0) {
        // exec replaces the shell, so pid is the command itself and a signal sent to it arrives
        // there.
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
}

int Spawned::wait()
{
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal is reported as shells do: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Spawned::running() const
{
    int status = 0;
    // Zero means still running. A call that finds the child ended also reaps it and drops its
    // status.
    return waitpid(pid, &status, WNOHANG) == 0;
}
