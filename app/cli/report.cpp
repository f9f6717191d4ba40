/*
 * Turns the outcomes of jobs into JSON lines and appends them to a file or to standard output.
 * record() and finish() take the mutex, build a line through record_of() or summary_locked(), and
 * hand it to write_line(), which holds the file's lock while it writes. open() has to succeed
 * first, and expect() has to size the list of jobs before record() marks one of them. The signal
 * thread reaches the report through the active pointer and writes what is still missing under the
 * same mutex.
 */
#include "report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "commands.h"
#include "common/text.h"

namespace {

using nlohmann::json;

std::atomic<Report *> active{nullptr}; // for the signal thread

double now()
{
    // The steady clock keeps the summary's seconds right when the system time is changed during a
    // run.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char *class_word(ErrorClass c)
{
    switch (c) {
    case ErrorClass::open: return "open";
    case ErrorClass::format: return "format";
    case ErrorClass::depth: return "depth";
    case ErrorClass::decode: return "decode";
    case ErrorClass::short_stream: return "short";
    case ErrorClass::md5: return "md5";
    case ErrorClass::output: return "output";
    case ErrorClass::interrupted: return "interrupted";
    }
    // Reached for a value outside the enumerators; a record then still holds one of the known
    // words.
    return "output";
}

const char *md5_word(Md5Verdict v)
{
    switch (v) {
    case Md5Verdict::ok: return "ok";
    case Md5Verdict::mismatch: return "mismatch";
    case Md5Verdict::absent: return "absent";
    case Md5Verdict::unchecked: return "unchecked";
    }
    return "unchecked";
}

const char *status_word(Status s)
{
    switch (s) {
    case Status::ok: return "ok";
    case Status::failed: return "failed";
    case Status::skipped: return "skipped";
    case Status::damaged: return "damaged";
    }
    return "failed";
}

bool valid_utf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence: 0xE2 starts one of 3 bytes. 0x80 to 0xC1
        // and 0xF5 up give 0, as they are continuation bytes, overlong forms or beyond Unicode.
        const size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        // Some lead bytes narrow the second one: after E0 and F0 a low value would be an overlong
        // form, after ED a high one a surrogate, after F4 a high one a code point above U+10FFFF.
        const auto b1 = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
        if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
            return false;
        i += n;
    }
    return true;
}

std::string base64(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes make 24 bits, given as four digits of 6 bits. Bytes missing at the end count as
    // zero bits and their digits become "=": the single byte "M" (0x4D) gives "TQ==".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// A path as JSON text, and, when it is not UTF-8 (the text then holds U+FFFD), its exact bytes
// under name_base64, so that a script can find the file again.
void put_path(json &record, const char *key, const std::string &path)
{
    record[key] = path;
    if (!valid_utf8(path))
        record[std::string(key) + "_base64"] = base64(path);
}

} // namespace

nlohmann::json loudness_json(const Loudness &l)
{
    auto or_null = [](const std::optional<double> &v) { return v ? json(*v) : json(nullptr); };
    return {{"integrated_lufs", or_null(l.integrated_lufs)},
            {"range_lu", or_null(l.range_lu)},
            {"true_peak_dbtp", or_null(peak_db(l.true_peak))},
            {"sample_peak", l.sample_peak}};
}

namespace {

json record_of(const Outcome &o, const OutputResult &r)
{
    json error = nullptr;
    if (r.status == Status::failed) {
        // The output's own error goes before the job's; with neither, the record gets a default
        // Failure, so that a failed status is never left with a null error.
        const Failure why = r.error ? *r.error : o.failure.value_or(Failure{});
        // Without a positive sample rate no time can be computed, and the sample is withheld too.
        // At 44100 Hz, sample 88200 gives 2.0 seconds.
        const bool located = why.sample && o.sample_rate > 0;
        error = {{"message", why.message},
                 {"class", class_word(why.kind)},
                 {"sample", located ? json(*why.sample) : json(nullptr)},
                 {"seconds", located ? json(static_cast<double>(*why.sample) / o.sample_rate) : json(nullptr)}};
    }
    json rec = json::object();
    put_path(rec, "input", r.input);
    switch (r.output.kind) {
    case OutputTarget::Kind::file: put_path(rec, "output", r.output.path); break;
    case OutputTarget::Kind::standard_output: rec["output"] = "-"; break;
    case OutputTarget::Kind::nothing: rec["output"] = nullptr; break;
    }
    // The key appears for album jobs alone; in these, null means that the output has no track
    // number.
    if (o.album)
        rec["track"] = r.track ? json(*r.track) : json(nullptr);
    rec["status"] = status_word(r.status);
    rec["samples"] = r.samples ? json(*r.samples) : json(nullptr);
    rec["md5"] = md5_word(r.md5);
    rec["seconds"] = o.seconds;
    rec["trailing_bytes"] = o.trailing_bytes;
    rec["error"] = error;
    // Damage, checksums and loudness are left out of the record when there are none, whereas
    // samples and error stay in it as null.
    if (!r.damage.empty()) {
        json ranges = json::array();
        for (const Damage &d : r.damage)
            ranges.push_back({{"first_sample", d.first_sample},
                              {"last_sample", d.last_sample},
                              {"first_seconds", o.sample_rate > 0 ? json(static_cast<double>(d.first_sample) / o.sample_rate) : json(nullptr)},
                              {"last_seconds", o.sample_rate > 0 ? json(static_cast<double>(d.last_sample) / o.sample_rate) : json(nullptr)},
                              {"cause", d.missing_end ? "missing_end" : "frames"},
                              {"track", d.track ? json(*d.track) : json(nullptr)}});
        rec["damage"] = ranges;
    }
    if (r.checksums) {
        auto value = [](const std::optional<uint32_t> &v) { return v ? json(*v) : json(nullptr); };
        rec["checksums"] = {{"crc32", value(r.checksums->crc32)},
                            {"crc32_no_nulls", value(r.checksums->crc32_no_nulls)},
                            {"accuraterip_v1", value(r.checksums->accuraterip_v1)},
                            {"accuraterip_v2", value(r.checksums->accuraterip_v2)}};
    }
    if (r.loudness) {
        json l = loudness_json(*r.loudness);
        l["album"] = r.album ? loudness_json(*r.album) : json(nullptr);
        rec["loudness"] = l;
    }
    return rec;
}

} // namespace

bool Report::open(const std::string &target, int stdout_fd, std::string &reason)
{
    started = now();
    name = target == "-" ? "standard output" : shown(target);
    if (target == "-") {
        // A duplicate, so that the destructor closes this descriptor and not the caller's; from 3
        // up, it takes no standard stream's number. shared stays false here: standard output is
        // neither locked nor cut back.
        fd = fcntl(stdout_fd, F_DUPFD_CLOEXEC, 3);
    } else {
        // An error in making the folders is not looked at: the open that follows fails then, and
        // its errno gives the reason.
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(target).parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent, ec);
        // Never truncated: a re-run adds its records after the earlier run's summary.
        fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        struct stat st;
        // Only a regular file can be cut back after a failed write, so a FIFO or device is not
        // shared. After a failed open fstat is not called, which leaves errno as the open set it
        // for the message below.
        shared = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    if (fd < 0) {
        reason = "cannot write the report " + name + ": " + std::strerror(errno);
        return false;
    }
    // Set only once the descriptor is valid, so that interrupted() finds no report that failed to
    // open.
    active = this;
    return true;
}

Report::~Report()
{
    active = nullptr;
    if (fd >= 0)
        ::close(fd);
}

void Report::expect(const std::vector<Job> &all)
{
    std::lock_guard<std::mutex> guard(lock);
    jobs = all;
    // Runs parallel to jobs: the index given to record() must be below this size.
    done.assign(all.size(), false);
}

// The caller holds the mutex. A line is appended whole or, in a shared file, taken back; after the
// first failure nothing more is written.
void Report::write_line(const std::string &text)
{
    if (write_failed)
        return; // said once; no line after it could be trusted to be whole
    const std::string line = text + "\n";
    if (shared)
        flock(fd, LOCK_EX);
    // Taken under the file's lock, so this is where the line will start: no other run that takes
    // the lock can append in between. The -1 for an unshared target, or from a failed seek, turns
    // the cutting back off.
    const off_t end = shared ? lseek(fd, 0, SEEK_END) : -1;
    const bool written = write_fully(fd, reinterpret_cast<const uint8_t *>(line.data()), line.size());
    // Kept at once, because ftruncate and flock may set errno anew before it is examined and
    // printed.
    const int error = errno;
    if (!written && end >= 0) {
        int ignored = ftruncate(fd, end); // no part of a line stays for the next run to append to
        (void)ignored;
    }
    if (shared)
        flock(fd, LOCK_UN);
    if (!written) {
        write_failed = true;
        reader_gone = error == EPIPE;
        if (!reader_gone) // a pipe's reader that went away is told by the exit code alone
            std::fprintf(stderr, "mediaconv: cannot write the report %s: %s\n", name.c_str(), std::strerror(error));
    }
}

void Report::records_locked(const Outcome &o)
{
    // Outputs are counted, not jobs: an outcome with ten results adds ten to the counters and
    // writes ten lines.
    for (const OutputResult &r : o.results) {
        (r.status == Status::skipped ? skipped : r.status == Status::ok ? ok : r.status == Status::damaged ? damaged : failed)++;
        // An indent of -1 keeps the record on one line. The replace handler puts U+FFFD for bytes
        // that are not UTF-8, where the default one would throw.
        write_line(record_of(o, r).dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

void Report::record(size_t index, const Outcome &o)
{
    std::lock_guard<std::mutex> guard(lock);
    // Marked under the mutex together with the writing, so that rest_locked() gives this job no
    // second record.
    done[index] = true;
    records_locked(o);
}

void Report::summary_locked()
{
    // Both finish() and interrupted() come here; the first one writes the summary and the other
    // adds nothing.
    if (finished)
        return;
    finished = true;
    json s = {{"summary", {{"ok", ok}, {"failed", failed}, {"skipped", skipped}, {"damaged", damaged}, {"seconds", now() - started}}}};
    if (!log_kind.empty())
        s["summary"]["log"] = {{"kind", log_kind}, {"matches", log_matches}, {"said", log_lines}};
    write_line(s.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Report::rest_locked(const std::string &reason)
{
    for (size_t i = 0; i < jobs.size(); i++)
        if (!done[i])
            records_locked(not_run(jobs[i], {ErrorClass::interrupted, reason, Shortage::none, std::nullopt}));
}

void Report::finish(const std::string &rest)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!rest.empty())
        rest_locked(rest);
    summary_locked();
}

// Has to be called before finish(): the summary is written once, with what is stored by then.
void Report::compared_with_log(const std::string &kind, bool matches, const std::vector<std::string> &lines)
{
    std::lock_guard<std::mutex> guard(lock);
    log_kind = kind;
    log_matches = matches;
    log_lines = lines;
}

void Report::interrupted()
{
    Report *r = active.load();
    // A record being written is waited for; a report that takes longer (a disk that stalls) is
    // left as it is rather than holding the signal's end up.
    if (!r)
        return;
    // Up to 3000 tries with a sleep of 1 ms after each: about three seconds at least before giving
    // up.
    bool locked = false;
    for (int i = 0; i < 3000 && !(locked = r->lock.try_lock()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!locked)
        return;
    // The mutex is not released again: a worker whose job ends now blocks in record() and cannot
    // add a line after the summary while the process exits.
    r->rest_locked("interrupted");
    r->summary_locked();
}
