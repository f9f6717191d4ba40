// One input through the framework exactly as a file would go.
#pragma once

#include <cstddef>
#include <cstdint>

// Registers the plugin's records with the framework, once.
void fuzz_register_plugin();

// Writes data to an in-memory file, then probes, opens, reads every packet, seeks to a position
// taken from the input, reads more and closes. Returns the number of packets read.
int fuzz_one_input(const uint8_t *data, size_t size);
