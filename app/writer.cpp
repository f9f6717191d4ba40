#include "app/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t WRITE_CHUNK = 1 << 20;

bool write_all(int fd, const uint8_t *data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool copy_fd(int from, int to)
{
    std::vector<uint8_t> buf(WRITE_CHUNK);
    if (lseek(from, 0, SEEK_SET) < 0)
        return false;
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_all(to, buf.data(), static_cast<size_t>(n)))
            return false;
    }
}

mode_t process_umask()
{
    static const mode_t mask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return mask;
}

int sndfile_format(Container c, int bits)
{
    switch (c) {
    case Container::wav: return SF_FORMAT_WAV | (bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
    case Container::aiff: return SF_FORMAT_AIFF | (bits == 8 ? SF_FORMAT_PCM_S8 : SF_FORMAT_PCM_16);
    case Container::raw: break;
    }
    return 0;
}

} // namespace

std::optional<Container> container_from_name(const std::string &name)
{
    if (name == "wav")
        return Container::wav;
    if (name == "aiff" || name == "aif")
        return Container::aiff;
    if (name == "raw" || name == "pcm")
        return Container::raw;
    return std::nullopt;
}

std::optional<Container> container_from_path(const std::string &path)
{
    std::string ext = fs::path(path).extension().string();
    for (char &ch : ext)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext.size() > 1)
        return container_from_name(ext.substr(1));
    return std::nullopt;
}

const char *container_extension(Container c)
{
    switch (c) {
    case Container::wav: return "wav";
    case Container::aiff: return "aiff";
    case Container::raw: return "raw";
    }
    return "wav";
}

struct PcmWriter::Sink {
    Container container = Container::wav;
    PcmLayout layout{};
    std::string final_path;  // empty for standard output
    std::string temp_path;   // removed unless committed
    int fd = -1;             // the temporary file, or standard output for raw
    int stdout_fd = -1;      // where a buffered standard-output result goes
    SNDFILE *sf = nullptr;
    std::vector<uint8_t> pending; // PCM not yet handed on, in the container's layout
};

std::unique_ptr<PcmWriter> PcmWriter::create(const std::string &path, Container container, const PcmLayout &layout,
                                             int stdout_fd, std::string &reason)
{
    std::unique_ptr<PcmWriter> w(new PcmWriter);
    w->sink = std::make_unique<Sink>();
    Sink &s = *w->sink;
    s.container = container;
    s.layout = layout;
    s.pending.reserve(WRITE_CHUNK);
    bool to_stdout = path == "-";
    if (to_stdout && container == Container::raw) {
        s.fd = stdout_fd; // raw needs no header: straight through, pipes included
    } else {
        // Containers rewrite their header at the end, which a pipe cannot take: build the file
        // beside the output (or in the temporary folder for standard output) and move it.
        fs::path dir = to_stdout ? fs::temp_directory_path() : fs::absolute(path).parent_path();
        std::string name = (dir / (to_stdout ? "mediaconv" : fs::path(path).filename().string())).string() +
                           ".part.XXXXXX";
        std::vector<char> temp(name.begin(), name.end());
        temp.push_back('\0');
        s.fd = mkstemp(temp.data());
        if (s.fd < 0) {
            reason = "cannot write " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        s.temp_path = temp.data();
        SF_INFO info{};
        info.samplerate = layout.sample_rate;
        info.channels = layout.channels;
        info.format = sndfile_format(container, layout.bits_per_sample);
        if (container != Container::raw) {
            s.sf = sf_open_fd(s.fd, SFM_WRITE, &info, SF_FALSE);
            if (!s.sf) {
                reason = "cannot write " + path + ": " + sf_strerror(nullptr);
                w->discard();
                return nullptr;
            }
        }
    }
    s.final_path = to_stdout ? "" : path;
    s.stdout_fd = stdout_fd;
    return w;
}

PcmWriter::~PcmWriter()
{
    discard();
}

void PcmWriter::discard()
{
    if (!sink)
        return;
    if (sink->sf)
        sf_close(sink->sf);
    sink->sf = nullptr;
    if (!sink->temp_path.empty()) {
        if (sink->fd >= 0)
            ::close(sink->fd);
        std::remove(sink->temp_path.c_str());
    }
    sink.reset();
}

bool PcmWriter::flush()
{
    Sink &s = *sink;
    if (s.pending.empty())
        return true;
    bool ok = s.sf ? sf_write_raw(s.sf, s.pending.data(), static_cast<sf_count_t>(s.pending.size())) ==
                         static_cast<sf_count_t>(s.pending.size())
                   : write_all(s.fd, s.pending.data(), s.pending.size());
    s.pending.clear();
    return ok;
}

bool PcmWriter::write(const uint8_t *data, size_t bytes)
{
    Sink &s = *sink;
    size_t at = s.pending.size();
    s.pending.resize(at + bytes);
    uint8_t *out = s.pending.data() + at;
    if (s.container == Container::aiff) {
        // AIFF holds signed 8-bit and big-endian 16-bit samples.
        if (s.layout.bits_per_sample == 8) {
            for (size_t i = 0; i < bytes; i++)
                out[i] = data[i] ^ 0x80;
        } else {
            for (size_t i = 0; i + 1 < bytes; i += 2) {
                out[i] = data[i + 1];
                out[i + 1] = data[i];
            }
        }
    } else {
        std::memcpy(out, data, bytes);
    }
    return s.pending.size() < WRITE_CHUNK || flush();
}

bool PcmWriter::commit(std::string &reason)
{
    Sink &s = *sink;
    bool ok = flush();
    if (s.sf) {
        ok = sf_close(s.sf) == 0 && ok;
        s.sf = nullptr;
    }
    if (ok && !s.temp_path.empty()) {
        if (s.final_path.empty()) {
            ok = copy_fd(s.fd, s.stdout_fd);
        } else {
            ok = fchmod(s.fd, 0666 & ~process_umask()) == 0 && ::close(s.fd) == 0;
            s.fd = -1;
            ok = ok && std::rename(s.temp_path.c_str(), s.final_path.c_str()) == 0;
            if (ok)
                s.temp_path.clear();
        }
    }
    if (!ok)
        reason = "cannot write " + (s.final_path.empty() ? std::string("standard output") : s.final_path) + ": " +
                 std::strerror(errno ? errno : EIO);
    discard();
    return ok;
}
