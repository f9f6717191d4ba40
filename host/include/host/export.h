/*
 * Keeps marked functions visible to plugins when other symbols are hidden.
 */
#ifndef HOST_EXPORT_H
#define HOST_EXPORT_H

#define HOST_API __attribute__((visibility("default")))

#endif
