/*
 * Draws a one-line bar on stderr, going back with a carriage return each time, and redraws only
 * when the whole percentage rises.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

void Progress::update(int64_t done, int64_t total)
{
    if (!on || total <= 0)
        return;
    // Frames may hold more than the stated total.
    const int percent = static_cast<int>(std::min(done, total) * 100 / total);
    std::lock_guard<std::mutex> guard(lock);
    if (percent <= best)
        return;
    best = shown = percent;
    // At 50 %, bar is 20: twenty marks, then twenty blanks from the %*s.
    int bar = percent * 40 / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", bar, "########################################", 40 - bar, "", percent);
}

void Progress::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    if (on && shown >= 0)
        std::fputs("\r\033[K", stderr);
    shown = -1;
}
