// What the process sets up once: its signals and its standard output.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "commands.h"
#include "output/output.h"

int claim_stdout()
{
    std::fflush(stdout);
    int data_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (data_fd >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);
    return data_fd >= 0 ? data_fd : STDOUT_FILENO;
}

void handle_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // every later thread inherits it
    try {
        std::thread([set] {
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {
            }
            remove_partial_outputs();
            const char line[] = "\r\033[Kmediaconv: interrupted\n";
            // The escape clears a progress bar; a file or pipe gets the message alone.
            const char *text = isatty(STDERR_FILENO) ? line : line + 4;
            ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
            (void)ignored;
            _exit(128 + sig);
        }).detach();
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // no thread to clean up: the default action
    }
}
