// The console writer: standard output and standard error sent line by line through a writer
// that never waits on a console the job could not leave.
//
// Each piece of a line (at most PIPE_BUF bytes, which a pipe takes whole) is written once the
// console can take it. Without an abort the writer waits as long as the console needs, so no
// line is ever cut. Once an abort has been asked for (installAbortHandlers), a console that
// takes nothing for 300 ms is given up: the text it held and all later console text are
// dropped, and every line before stays whole. Text for a console that went away (EPIPE) is
// dropped quietly, and the job goes on to its own end.
//
// Example: zat | head -1. head reads the banner's first line and exits; every later line
// meets a closed pipe and is dropped, and the job sorts on and ends with its code as always.
#pragma once

// Installs the writer for stdout and stderr; jobs after the first in one process keep it.
// False when the streams cannot be made; the console then stays as the C library has it.
bool sysInstallConsole();

// Whether sysInstallConsole has installed the writer (which erases the progress line before
// each console line, io/progress_line.h).
bool sysConsoleInstalled();
