// The termination signals (SIGTERM, SIGINT, SIGHUP) as bytes on a pipe of the process's
// own, so that an event loop takes them in its turn: the handler only writes a byte.
#pragma once

// Installs the handler (again at each call) and answers the pipe's end to watch for
// reading; -1, and nothing installed, when no pipe can be had.
int TerminationSignalPipe();
// Reads away what the pipe holds; never blocks.
void DrainTerminationSignalPipe();
// The signals' default action again.
void DefaultTerminationSignals();
