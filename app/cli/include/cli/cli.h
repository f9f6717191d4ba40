// The command line of mediaconv: options, commands, messages, progress and exit codes.
#pragma once

// Runs mediaconv with the process's arguments; returns the exit code.
int mediaconv_main(int argc, char **argv);
