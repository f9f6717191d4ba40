/* What a host expects of a plugin module. */
#ifndef HOST_PLUGIN_H
#define HOST_PLUGIN_H

#include "host/avcodec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handed back by plugin_open. A host may call it, with null, before it unloads the module; the
   FLAC plugin's does nothing. mediaconv keeps modules loaded until it exits and never calls it. */
typedef int (*HostPluginFunction)(AVCodecContext *);

/* The module's one export: registers what the plugin brings and returns 0. */
typedef int (*HostPluginOpen)(HostPluginFunction *function);

#define HOST_PLUGIN_ENTRY "plugin_open"

#ifdef __cplusplus
}
#endif

#endif
