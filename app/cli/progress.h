// A progress bar on stderr, for one conversion on a terminal.
#pragma once

#include <cstdint>
#include <mutex>

class Progress {
public:
    explicit Progress(bool on) : on(on) {}
    ~Progress() { clear(); }
    // done of total samples; the bar moves only forward, and stops at 100 %.
    void update(int64_t done, int64_t total);
    // Before any message.
    void clear();

private:
    std::mutex lock;
    const bool on;
    int shown = -1; // the percentage on the screen; -1: none
    int best = -1;  // the most shown so far
};
