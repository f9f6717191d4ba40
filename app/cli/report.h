// --report: one JSON line per output as its job finishes, then a summary. Appended, each line in
// one write under a lock on the file, so that runs sharing a report interleave whole lines.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jobs/jobs.h"

// A loudness as records and info --json give it: the peaks in dBTP and linear.
nlohmann::json loudness_json(const Loudness &l);

class Report {
public:
    // FILE (appended to, its folder made) or "-" (standard output, at stdout_fd); false with a
    // reason.
    bool open(const std::string &target, int stdout_fd, std::string &reason);
    ~Report();

    // The jobs of the run, for the records an interruption leaves.
    void expect(const std::vector<Job> &jobs);
    // Job index of those expected ended with o: a record for each of its outputs.
    void record(size_t index, const Outcome &o);
    // The summary line; no more records after it. With rest, the jobs not done get a record
    // that says it (their class: interrupted).
    void finish(const std::string &rest = "");
    // How the disc compared with a ripper's log (one a run): given in the summary, so that a
    // difference is not a summary without failures.
    void compared_with_log(const std::string &kind, bool matches, const std::vector<std::string> &lines);
    // From the signal thread, which exits next: a record for every job not done, and the summary,
    // after the record being written (waited for, a while at most).
    static void interrupted();
    // A write failed (said once on stderr): the run fails.
    bool failed_to_write() const { return write_failed; }
    // That write went to a pipe whose reader went away.
    bool reader_went_away() const { return reader_gone; }

private:
    void write_line(const std::string &line);
    void records_locked(const Outcome &o);
    void summary_locked();
    void rest_locked(const std::string &reason);

    std::mutex lock;
    int fd = -1;
    bool shared = false; // a file other runs may append to: each line under its lock
    std::string name;    // for the message
    std::atomic<bool> write_failed{false};
    std::atomic<bool> reader_gone{false};
    std::vector<Job> jobs;
    std::vector<bool> done;
    int ok = 0, failed = 0, skipped = 0, damaged = 0;
    double started = 0;
    std::string log_kind; // empty: no log compared
    bool log_matches = true;
    std::vector<std::string> log_lines;
    bool finished = false;
};
