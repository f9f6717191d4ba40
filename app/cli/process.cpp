// What the process sets up once: its signals and its standard output.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/thread.h"

#include "commands.h"
#include "jobs/jobs.h"
#include "report.h"

int claim_stdout(bool closed)
{
    std::fflush(stdout);
    int data_fd = closed ? -1 : fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (data_fd >= 0 || closed)
        dup2(STDERR_FILENO, STDOUT_FILENO);
    return data_fd >= 0 || closed ? data_fd : STDOUT_FILENO;
}

void handle_signals()
{
    // Past the limit a write fails with EFBIG, and the output goes like any that cannot be written.
    std::signal(SIGXFSZ, SIG_IGN);
    // An exception no thread caught (memory for bookkeeping ran out): what the run made goes.
    set_thread_last_resort([] {
        remove_partials();
        const char line[] = "mediaconv: out of memory\n";
        ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
        (void)ignored;
        _exit(1);
    });
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    // Every signal that ends a process by default and that a user or a system sends.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) {
        // What the caller set to be ignored stays ignored, as nohup and a shell's background
        // jobs expect.
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, sig);
        any = true;
    }
    if (!any)
        return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // every later thread inherits it
    try {
        Thread([set] {
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {
            }
            remove_partials();
            Report::interrupted();
            const char line[] = "\r\033[Kmediaconv: interrupted\n";
            // The escape clears a progress bar; a file or pipe gets the message alone.
            const char *text = isatty(STDERR_FILENO) ? line : line + 4;
            ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
            (void)ignored;
            _exit(128 + sig);
        }).detach();
    } catch (const std::exception &) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // no thread to clean up: the default action
    }
}
