/*
 * Loaded into the Debian vpncmd by the lab's vpncmd layer (LD_PRELOAD), so
 * that "/PASSWORDFILE:<path>" works as in the service's client build: the
 * password is read from the file and vpncmd dials once with it.
 *
 * The layer names the file in QB_RIG_VPNCMD_PASSWORD_FILE. Before vpncmd's
 * main runs, that variable and LD_PRELOAD are taken out of the environment
 * (nothing vpncmd starts sees either), the file's first line is read and
 * main gets a new argument array with "/PASSWORD:<password>" after the
 * program name. The array is new memory: the process's own argument area,
 * which /proc/<pid>/cmdline shows, keeps the caller's arguments, so the
 * password never stands on a command line.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PASSWORD_FILE_VAR "QB_RIG_VPNCMD_PASSWORD_FILE"
#define PASSWORD_OPTION "/PASSWORD:"
/* A management password is a short line; a longer file is not one. */
#define PASSWORD_MAX 1024
/* The layer's exit code for a password file it cannot use. */
#define EXIT_BAD_PASSWORD_FILE 38

typedef int (*main_fn)(int, char**, char**);
typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

static main_fn real_main;
static char* password_file;

static void refuse(const char* why) {
  fprintf(stderr, "lab vpncmd: cannot read the password file: %s\n", why);
  _exit(EXIT_BAD_PASSWORD_FILE);
}

/* The file's first line (without "\n" or "\r\n") after "/PASSWORD:", in a
 * fresh buffer. */
static char* password_argument(const char* path) {
  static const size_t prefix = sizeof(PASSWORD_OPTION) - 1;
  char* arg = malloc(prefix + PASSWORD_MAX + 1);
  if (!arg) refuse("out of memory");
  memcpy(arg, PASSWORD_OPTION, prefix);
  char* text = arg + prefix;

  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) refuse(strerror(errno));
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, text + len, PASSWORD_MAX + 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(strerror(errno));
    if (n == 0) break;
    len += (size_t)n;
    if (memchr(text, '\n', len) || len > PASSWORD_MAX) break;
  }
  close(fd);

  char* end = memchr(text, '\n', len);
  if (!end) {
    if (len > PASSWORD_MAX) refuse("its first line is too long");
    end = text + len;
  }
  if (end > text && end[-1] == '\r') --end;
  *end = '\0';
  if (end == text) refuse("it is empty");
  /* A line of the file is the password; a control character (a tab too,
   * which vpncmd would take as the end of an argument) is not part of one. */
  for (const char* c = text; c < end; ++c)
    if ((unsigned char)*c < ' ' || *c == 0x7f) refuse("the password holds a control character");
  return arg;
}

static int main_with_password(int argc, char** argv, char** envp) {
  char* arg = password_argument(password_file);
  char** args = calloc((size_t)argc + 2, sizeof(char*));
  if (!args) refuse("out of memory");
  args[0] = argv[0];
  args[1] = arg;
  for (int i = 1; i < argc; ++i) args[i + 1] = argv[i];
  free(password_file);
  password_file = NULL;
  return real_main(argc + 1, args, envp);
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  start_fn next = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  if (!next) {
    fputs("lab vpncmd: the password layer finds no __libc_start_main\n", stderr);
    _exit(EXIT_BAD_PASSWORD_FILE);
  }
  const char* path = getenv(PASSWORD_FILE_VAR);
  if (path && *path) {
    password_file = strdup(path);
    if (!password_file) refuse("out of memory");
    real_main = main;
    main = main_with_password;
  }
  unsetenv(PASSWORD_FILE_VAR);
  unsetenv("LD_PRELOAD");
  return next(main, argc, argv, init, fini, rtld_fini, stack_end);
}
