/*
 * Reduces errno values to shortages; process and system descriptor limits count alike.
 */
#include "common/verdict.h"

#include <cerrno>

Shortage shortage_of(int error)
{
    switch (error) {
    case ENOMEM: return Shortage::memory;
    case EMFILE:
    case ENFILE: return Shortage::descriptors;
    default: return Shortage::none;
    }
}
