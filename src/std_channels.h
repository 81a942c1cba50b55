/* Tcl's own standard channels are the process's fds 0-2: closing one closes the server's fd
 * (whose number the server then reuses for a table file), and `fconfigure -blocking 0` changes the
 * open file that the server's error log shares. These are channels of our own on the same fds,
 * which neither close nor reconfigure them. */
#ifndef TCL_UDF_STD_CHANNELS_H
#define TCL_UDF_STD_CHANNELS_H

namespace std_channels {

// Makes the calling thread's Tcl standard channels, for the interpreters made next, ours and as
// new: a slot a script emptied (close) or took (a channel opened after the close, a transform
// pushed) gets a new channel, and the thread's hold on what was there is dropped; a channel kept
// gets Tcl's default options back. Call before creating an interpreter, from Tcl's thread.
void renew();

// Drops the calling thread's hold on whatever is in its standard slots but ours (a channel a script
// made after closing a standard channel, which Tcl put in the emptied slot), closing it unless an
// interpreter still holds it, and leaves those slots empty for renew(). Does nothing on a thread
// whose slots renew() never filled.
void release();

}  // namespace std_channels

#endif
