// For fuzz targets that drive my_connect: the C library's connect is replaced in the program,
// so the client's fresh TCP socket becomes the descriptor set in g_next_fd (one end of a
// fuzz_peer's socket pair). Include in one file per program.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// The descriptor the next connect is redirected to; -1 when none is waiting.
inline int g_next_fd = -1;

extern "C" int connect(int fd, const struct sockaddr *, socklen_t) {
  if (g_next_fd < 0) {
    errno = ECONNREFUSED;
    return -1;
  }
  int rc = dup2(g_next_fd, fd);
  close(g_next_fd);
  g_next_fd = -1;
  return rc < 0 ? -1 : 0;
}
