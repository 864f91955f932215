// The job driver: one sort job from start to end, in a fixed order.
//
//   standard descriptors, signal handlers, banner, start time, command line, open the input
//   (a regular file), [DBF: header area, record length, field], default key length and record
//   count, summary + check + pause, output target check, the key order, work buffers A and B,
//   cache, chunk index,
//   split into runs, merge passes, [DBF: rebuild the table], finish with code 0.
//
// Every failure ends the process on the spot through finishRun; nothing returns an error.
#pragma once

[[noreturn]] void runJob(int argc, char** argv);

// Prints the settings summary, refuses unusable settings with code 7 after the whole summary,
// then pauses (or prints an empty line with /P). Returns only when the settings pass.
void printSettings();
