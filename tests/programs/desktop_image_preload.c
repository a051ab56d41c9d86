/*
 * Loaded with LD_PRELOAD into the installed desktop's image by the
 * system-polkit check, as any program of the person's uid may run that
 * image with code of its own: before the program's own start its
 * constructor forks, and the child, a process of the desktop's image,
 * starts the helper the command line names (its arguments after it) as the
 * desktop would, with no agent of the desktop's:
 *
 *   LD_PRELOAD=…/quillmarsh-desktop-image-preload.so DESKTOP HELPER [ARG...]
 *
 * Lines out, on standard error: "child <pid>" once the helper runs (it
 * waits for its start byte on its input), "ended exit N" or "ended signal N"
 * when it has ended. Lines in: "start" (the helper's start byte is written).
 * The helper's own output is this program's. The process then ends with 0;
 * the desktop's own start never runs.
 */

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void start_the_helper(int argc, char** argv) {
  if (argc < 2) _exit(2);
  /* The helper refuses to run with a loader variable set. */
  unsetenv("LD_PRELOAD");
  int input[2];
  if (pipe(input) != 0) _exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  pid_t helper = -1;
  if (posix_spawn(&helper, argv[1], &actions, NULL, argv + 1, environ) != 0) _exit(2);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  fprintf(stderr, "child %d\n", (int)helper);
  fflush(stderr);
  char line[64];
  if (fgets(line, sizeof line, stdin) != NULL && strcmp(line, "start\n") == 0) {
    const unsigned char start = 0x01;
    if (write(input[1], &start, 1) != 1) kill(helper, SIGKILL);
  } else {
    kill(helper, SIGKILL);
  }
  close(input[1]);
  int status = 0;
  while (waitpid(helper, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) {
    fprintf(stderr, "ended exit %d\n", WEXITSTATUS(status));
  } else {
    fprintf(stderr, "ended signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  fflush(stderr);
  fflush(stdout);
  _exit(0);
}

__attribute__((constructor)) static void before_the_desktop(int argc, char** argv, char** envp) {
  (void)envp;
  const pid_t child = fork();
  if (child < 0) _exit(2);
  if (child == 0) start_the_helper(argc, argv);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}
