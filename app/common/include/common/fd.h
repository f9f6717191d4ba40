// Whole reads and writes on file descriptors, going on after a signal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Writes all n bytes to fd; false with errno set.
bool write_fully(int fd, const uint8_t *data, size_t n);

// Reads up to n bytes, fewer only at the end; -1 with errno set on an error.
ssize_t read_fully(int fd, uint8_t *buf, size_t n);
