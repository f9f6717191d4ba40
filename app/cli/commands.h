// The commands behind the command line, and what they share: messages and the process's setup.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "jobs/jobs.h"

// One line "mediaconv: NAME: text" on stderr, safe from any thread.
void say(const std::string &name, const std::string &text);
// The same for a failure; returns 1.
int fail(const std::string &name, const std::string &reason);

// The errno of a failed write to out (flushed now), or 0.
int write_error(std::FILE *out);
// status, or for a failed write to standard output 141 when its reader went away, else 1
// after saying why.
int output_status(int error, int status);

int list_formats(std::FILE *out);
// Prints each file's description (text or one JSON array), with loudness decoding each on up to
// workers workers; returns the exit code.
int run_info(const std::vector<std::string> &files, bool json, std::FILE *out, bool loudness, int workers);

// "-23.00 LUFS, LRA 5.2 LU, true peak -1.02 dBTP, sample peak -1.20 dBFS", or what silence has.
std::string loudness_text(const Loudness &l);
// A peak in decibels of full scale; unset for silence.
std::optional<double> peak_db(double linear);
class Report;
struct RipLog;

// How a list of jobs is run and said.
struct RunMode {
    bool test = false;            // a verdict line per output on out, in order, as they finish
    std::FILE *out = nullptr;     // for the verdicts
    bool progress = false;        // a progress bar, for one output
    bool closing_line = true;     // "N of M files failed" when any did
    bool checksums = false;       // a table of each disc's track checksums after its verdicts
    const RipLog *log = nullptr;  // with checksums: the ripper's log they are compared with
    bool some_tracks = false;     // --tracks chose some of the disc: the log's others are not looked for
};

// Runs jobs and says how each went: messages on stderr, verdicts, the report's records.
// Returns the exit code.
int run_and_say(const std::vector<Job> &jobs, ConvertSettings settings, int workers, const RunMode &mode, Report *report);

// SIGINT, SIGTERM and SIGHUP end the run on a thread of their own, which removes every partial
// output first; a closed pipe shows up as a failed write instead of a signal.
void handle_signals();
// Only mediaconv's own listing, JSON or audio reaches standard output: it gets a private
// descriptor, returned (-1 when the caller closed it), and fd 1 points at stderr for the rest
// of the run, so that whatever a plugin prints lands there.
int claim_stdout(bool closed);

// Option values as sentences say them; empty, or why text is not one.
std::string seconds_value(const std::string &text, double &out);
std::string jobs_value(const std::string &text, int &out);
int online_cores();
