// Finding and loading plugin modules.
#pragma once

#include <string>
#include <vector>

// ../plugins beside the executable (the build tree), else <prefix>/<libdir>/mediaconv/plugins.
std::string default_plugin_dir();

struct PluginLoad {
    std::vector<std::string> loaded;   // modules whose plugin_open returned 0
    std::vector<std::string> failures; // one line per module that did not load
};

// Loads every *.plg in dir, in name order, and calls its plugin_open.
PluginLoad load_plugins(const std::string &dir);
