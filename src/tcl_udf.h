/* The loadable-function entry points of the SQL functions TCL(script, arg...) and TCL_LONG.
 * The server finds them by name; see tcl_udf.cc for the protocol. TCL_init's flag is the servers'
 * my_bool (MariaDB) or bool (MySQL): one byte either way. */
#ifndef TCL_UDF_H
#define TCL_UDF_H

#include "host.h"

#ifdef _WIN32
#define TCL_UDF_EXPORT /* exported by name and ordinal through windows/tcl_udf.def */
#else
#define TCL_UDF_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

TCL_UDF_EXPORT char TCL_init(UDF_INIT *initid, UDF_ARGS *args, char *message);
TCL_UDF_EXPORT char *TCL(UDF_INIT *initid, UDF_ARGS *args, char *result, unsigned long *length,
                         char *is_null, char *error);
TCL_UDF_EXPORT void TCL_deinit(UDF_INIT *initid);

// TCL_LONG(script, arg...): the same, with results of any length the session can be sent.
TCL_UDF_EXPORT char TCL_LONG_init(UDF_INIT *initid, UDF_ARGS *args, char *message);
TCL_UDF_EXPORT char *TCL_LONG(UDF_INIT *initid, UDF_ARGS *args, char *result, unsigned long *length,
                              char *is_null, char *error);
TCL_UDF_EXPORT void TCL_LONG_deinit(UDF_INIT *initid);

#ifdef __cplusplus
}
#endif

#endif
