/*
 * Loaded with LD_PRELOAD into the installed desktop program by the broker
 * helper's hand-off test, so that the client the helper verifies is a
 * process running the real desktop image (the image the installation
 * records as its foreground program), not a stand-in. Before the program's
 * own start it sends one broker request frame to the helper's socket,
 * writes the reply it gets to a file, and ends the process: exit 0 with a
 * reply, 3 when the helper closed without one, 2 when it could not connect.
 * Without its three variables it does nothing.
 *
 *   QM_BROKER_SHIM_SOCKET  the helper's socket path
 *   QM_BROKER_SHIM_FRAME   the request's JSON text
 *   QM_BROKER_SHIM_REPLY   the file the reply is written to
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

static int write_all(int fd, const void* data, size_t size) {
  const unsigned char* p = data;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return 0;
    p += n;
    size -= (size_t)n;
  }
  return 1;
}

static int read_exact(int fd, void* data, size_t size) {
  unsigned char* p = data;
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return 0;
    p += n;
    size -= (size_t)n;
  }
  return 1;
}

static int exchange(const char* socket_path, const char* frame, const char* reply_path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(socket_path) >= sizeof address.sun_path) return 2;
  strcpy(address.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) return 2;
  const uint32_t n = (uint32_t)strlen(frame);
  const unsigned char prefix[4] = {(unsigned char)n, (unsigned char)(n >> 8), (unsigned char)(n >> 16),
                                   (unsigned char)(n >> 24)};
  if (!write_all(fd, prefix, 4) || !write_all(fd, frame, n)) return 3;
  unsigned char length[4];
  if (!read_exact(fd, length, 4)) return 3;
  const uint32_t size = length[0] | (length[1] << 8) | (length[2] << 16) | ((uint32_t)length[3] << 24);
  /* Static, not allocated: this runs before the program's own start. */
  static char body[65536];
  if (size > sizeof body || !read_exact(fd, body, size)) return 3;
  int out = open(reply_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || !write_all(out, body, size)) return 3;
  close(out);
  return 0;
}

__attribute__((constructor)) static void send_one_broker_frame(void) {
  const char* socket_path = getenv("QM_BROKER_SHIM_SOCKET");
  const char* frame = getenv("QM_BROKER_SHIM_FRAME");
  const char* reply_path = getenv("QM_BROKER_SHIM_REPLY");
  if (socket_path == NULL || frame == NULL || reply_path == NULL) return;
  _exit(exchange(socket_path, frame, reply_path));
}
