/* Tcl's `exit` ends the whole process, and here the process is the server. */
#ifndef TCL_UDF_EXIT_COMMAND_H
#define TCL_UDF_EXIT_COMMAND_H

#include <tcl.h>

namespace exit_command {

// Replaces `exit` in interp, exposed or hidden, with a command that raises a Tcl error.
void disable(Tcl_Interp *interp);

}  // namespace exit_command

#endif
