#include "app/pause.h"

#include <unistd.h>

#include "io/platform.h"
#include "io/termination.h"

void waitForKey() {
  unsigned char key = 0;
  termios saved{};
  if (sysGetTerminalMode(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    // ISIG off: Ctrl-C arrives as a byte, so the terminal is restored before the job ends.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    (void)sysSetTerminalMode(STDIN_FILENO, raw);
    // SIGTERM or SIGHUP from outside ends the wait at once, with the terminal restored.
    const ssize_t got = sysWaitForInput(STDIN_FILENO) ? sysRead(STDIN_FILENO, &key, 1) : -1;
    (void)sysSetTerminalMode(STDIN_FILENO, saved);
    if (got == 1 && key == saved.c_cc[VINTR]) finishRun(ErrorCode::Aborted);
  } else if (sysWaitForInput(STDIN_FILENO)) {
    (void)sysRead(STDIN_FILENO, &key, 1);  // end of input or an error: go on
  }
  if (abortRequested()) finishRun(ErrorCode::Aborted);
}
