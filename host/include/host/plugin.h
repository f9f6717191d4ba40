/* What a host expects of a plugin module. */
#ifndef HOST_PLUGIN_H
#define HOST_PLUGIN_H

#include "host/avcodec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handed back by plugin_open; the host calls it once, with null, before it unloads the module. */
typedef int (*HostPluginFunction)(AVCodecContext *);

/* The module's one export: registers what the plugin brings and returns 0. */
typedef int (*HostPluginOpen)(HostPluginFunction *function);

#define HOST_PLUGIN_ENTRY "plugin_open"

#ifdef __cplusplus
}
#endif

#endif
