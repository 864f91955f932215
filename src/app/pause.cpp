#include "app/pause.h"

#include <termios.h>
#include <unistd.h>

#include "app/termination.h"
#include "io/platform.h"

void waitForKey() {
  unsigned char key = 0;
  termios saved{};
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    // ISIG off: Ctrl-C arrives as a byte, so the terminal is restored before the run ends.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    // SIGTERM or SIGHUP from outside ends the wait at once, with the terminal restored.
    const ssize_t got = sysWaitForInput(STDIN_FILENO) ? sysRead(STDIN_FILENO, &key, 1) : -1;
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (got == 1 && key == saved.c_cc[VINTR]) finishRun(ErrorCode::Aborted);
  } else if (sysWaitForInput(STDIN_FILENO)) {
    (void)sysRead(STDIN_FILENO, &key, 1);  // end of input or an error: go on
  }
  if (abortRequested()) finishRun(ErrorCode::Aborted);
}
