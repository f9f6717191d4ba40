#include "fuzz/fuzz_path.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/avformat.h"
#include "host/plugin.h"

extern "C" int plugin_open(HostPluginFunction *function);

namespace {

// Enough to reach any frame of a small input, few enough to stay fast on a long one.
constexpr int MAX_PACKETS = 4096;

int read_packets(AVFormatContext *ctx, AVPacket *pkt, int limit)
{
    int count = 0;
    while (count < limit && host_read_packet(ctx, pkt) > 0)
        count++;
    return count;
}

} // namespace

void fuzz_register_plugin()
{
    static std::once_flag once;
    std::call_once(once, [] {
        HostPluginFunction fn = nullptr;
        plugin_open(&fn);
        // The plugin's diagnostic line is expected on bad input; keep it out of the fuzzer's log.
        std::freopen("/dev/null", "w", stdout);
    });
}

int fuzz_one_input(const uint8_t *data, size_t size)
{
    fuzz_register_plugin();
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    AVFormatContext *ctx = nullptr;
    int packets = 0;
    if (host_open_input_file(&ctx, path.c_str()) == 0) {
        AVPacket pkt{};
        packets = read_packets(ctx, &pkt, MAX_PACKETS);
        // A seek target from the last bytes of the input, negative ones included.
        int64_t t = 0;
        if (size >= 8)
            std::memcpy(&t, data + size - 8, 8);
        host_seek_frame(ctx, 0, t % 2000000, 0);
        packets += read_packets(ctx, &pkt, 64);
        int64_t pos = t;
        if (ctx->iformat->read_timestamp)
            ctx->iformat->read_timestamp(ctx, 0, &pos, 0);
        host_free_packet(&pkt);
        host_close_input_file(ctx);
    }
    ::close(fd);
    return packets;
}
