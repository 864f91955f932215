// The pause after the settings summary: wait for one key.
//
// On a terminal the key is read without echo and without waiting for Enter, and the terminal
// is always put back as it was; the interrupt key (Ctrl-C) ends the job with code 12, any
// other key continues. When standard input is not a terminal one byte is read, and end of
// input or an error continues the job, so scripts never hang on a closed input.
#pragma once

void waitForKey();
