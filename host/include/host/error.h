/* The framework's result codes: negated errno values, plus its own codes far below them. */
#ifndef HOST_ERROR_H
#define HOST_ERROR_H

#define HOST_ERROR_FAILED (-1)      /* a plugin's failure in general */
#define HOST_ERROR_NOT_FOUND (-2)   /* ENOENT */
#define HOST_ERROR_IO (-5)          /* EIO */
#define HOST_ERROR_NOMEM (-12)      /* ENOMEM */
#define HOST_ERROR_ACCESS (-13)     /* EACCES */
#define HOST_ERROR_INVALID (-22)    /* EINVAL */
#define HOST_ERROR_TOO_LARGE (-27)  /* EFBIG */
#define HOST_ERROR_EOF (-0x454f46)           /* no more packets: distinct from any plugin code */
#define HOST_ERROR_UNKNOWN_FORMAT (-0x464d54) /* no input format claimed the file */

#endif
