#include "app/convert.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/media.h"

namespace fs = std::filesystem;

namespace {

std::mutex &stderr_lock()
{
    static std::mutex m;
    return m;
}

int fail(const std::string &input, const std::string &reason)
{
    std::lock_guard<std::mutex> lock(stderr_lock());
    std::fprintf(stderr, "mediaconv: %s: %s\n", input.c_str(), reason.c_str());
    return 1;
}

class Progress {
public:
    Progress(bool on, int64_t total) : on(on && total > 0), total(total) {}
    ~Progress()
    {
        if (on && shown >= 0)
            std::fputs("\r\033[K", stderr);
    }
    void update(int64_t done)
    {
        if (!on)
            return;
        int percent = static_cast<int>(done * 100 / total);
        if (percent == shown)
            return;
        shown = percent;
        int bar = percent * 40 / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", bar, "########################################", 40 - bar, "",
                     percent);
    }

private:
    bool on;
    int64_t total;
    int shown = -1;
};

bool same_file(const std::string &a, const std::string &b)
{
    std::error_code ec;
    return fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

// Positions the input at start seconds; returns the first sample, or -1 with a reason.
int64_t apply_start(InputFile &in, double start, std::string &reason)
{
    const StreamFormat &f = in.format();
    if (!(start >= 0) || !std::isfinite(start)) {
        reason = "--start must be a number of seconds, 0 or more";
        return -1;
    }
    if (f.total_samples < 0) {
        reason = "cannot start at " + std::to_string(start) + " s: the file does not state its length";
        return -1;
    }
    auto timestamp = static_cast<int64_t>(std::llround(start * 100000.0));
    int64_t first = static_cast<int64_t>(std::floor(static_cast<double>(timestamp) * f.sample_rate / 100000.0 + 0.5));
    if (first >= f.total_samples) {
        char text[160];
        std::snprintf(text, sizeof text, "start %.3f s is at or past the end (%.3f s)", start,
                      static_cast<double>(f.total_samples) / f.sample_rate);
        reason = text;
        return -1;
    }
    if (!in.seek(timestamp)) {
        reason = "cannot seek to " + std::to_string(start) + " s";
        return -1;
    }
    return first;
}

} // namespace

int convert_file(const std::string &input, const std::string &output, const ConvertOptions &options)
{
    if (output != "-" && same_file(input, output))
        return fail(input, "the output would overwrite the input");
    std::optional<Container> container = options.container;
    if (!container)
        container = output == "-" ? Container::wav : container_from_path(output).value_or(Container::wav);

    InputFile in;
    std::string reason;
    if (!in.open(input, reason))
        return fail(input, reason);
    const StreamFormat &f = in.format();
    if (f.bits_per_sample != 8 && f.bits_per_sample != 16)
        return fail(input, "unsupported bit depth (" + std::to_string(f.bits_per_sample) +
                               "-bit; 8 and 16 are decoded)");
    if (!in.open_codec(reason))
        return fail(input, reason);

    int64_t first = 0;
    if (options.start) {
        first = apply_start(in, *options.start, reason);
        if (first < 0)
            return fail(input, reason);
    }
    PcmLayout layout{f.sample_rate, f.channels, f.bits_per_sample};
    auto writer = PcmWriter::create(output, *container, layout, options.stdout_fd, reason);
    if (!writer)
        return fail(input, reason);

    const int64_t frame_bytes = static_cast<int64_t>(f.channels) * (f.bits_per_sample / 8);
    const int64_t expected = f.total_samples < 0 ? -1 : f.total_samples - first;
    Progress progress(options.progress, expected);
    int64_t bytes = 0;
    int ret;
    // The codec decodes straight into the writer's queue.
    while ((ret = in.next_packet()) > 0) {
        uint8_t *room = writer->claim(static_cast<size_t>(ret));
        if (!room) {
            writer->commit(reason); // fails, and says why
            return fail(input, reason);
        }
        ret = in.decode(room, ret);
        if (ret < 0)
            break;
        writer->advance(static_cast<size_t>(ret));
        bytes += ret;
        progress.update(bytes / frame_bytes);
    }
    const int64_t written = bytes / frame_bytes;
    if (ret < 0 || (expected >= 0 && written < expected)) {
        char text[160];
        if (expected >= 0)
            std::snprintf(text, sizeof text, "decoding stopped after %" PRId64 " of %" PRId64 " samples", written,
                          expected);
        else
            std::snprintf(text, sizeof text, "decoding failed after %" PRId64 " samples", written);
        return fail(input, text);
    }
    if (!writer->commit(reason))
        return fail(input, reason);
    return 0;
}

int convert_batch(const std::vector<std::string> &inputs, const std::string &dir, int jobs,
                  const ConvertOptions &options)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return fail(dir, "not a folder");
    Container container = options.container.value_or(Container::wav);
    std::vector<std::string> outputs;
    std::map<std::string, std::string> claimed;
    int status = 0;
    std::vector<bool> skip(inputs.size(), false);
    for (size_t i = 0; i < inputs.size(); i++) {
        std::string out = (fs::path(dir) / fs::path(inputs[i]).stem()).string() + "." + container_extension(container);
        auto [it, fresh] = claimed.emplace(out, inputs[i]);
        if (!fresh) {
            status = fail(inputs[i], "its output " + out + " is also that of " + it->second);
            skip[i] = true;
        }
        outputs.push_back(out);
    }
    ConvertOptions each = options;
    each.container = container;
    each.progress = false;
    std::atomic<size_t> next{0};
    std::atomic<int> failed{status};
    auto worker = [&] {
        for (size_t i; (i = next++) < inputs.size();)
            if (!skip[i] && convert_file(inputs[i], outputs[i], each) != 0)
                failed = 1;
    };
    int n = std::max(1, std::min<int>(jobs, static_cast<int>(inputs.size())));
    std::vector<std::thread> threads;
    for (int t = 1; t < n; t++)
        threads.emplace_back(worker);
    worker();
    for (auto &t : threads)
        t.join();
    return failed;
}
