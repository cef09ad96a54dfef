/*
 * Talks to the controlling terminal directly, so a password can be typed even when standard input
 * or output is redirected; the saved terminal settings are put back before returning.
 */
#include "tools/cli_password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

bool read_password(const char *prompt, std::string *out) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  termios old{};
  bool restore = tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The Enter key still moves the cursor to a new line.
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  if (write(fd, prompt, strlen(prompt)) < 0) {
    // The prompt is a courtesy; reading still works without it.
  }
  out->clear();
  char c;
  bool ok = false;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    out->push_back(c);
  }
  if (restore) tcsetattr(fd, TCSAFLUSH, &old);
  close(fd);
  // An empty line is a valid answer; end of input with nothing typed is not.
  return ok || !out->empty();
}
