// Shell completion made from the command line's definition.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

// The completion script of app for shell: bash, zsh or fish.
std::string completion_script(const CLI::App &app, const std::string &shell);
