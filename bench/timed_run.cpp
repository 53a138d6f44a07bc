// SPDX-License-Identifier: MIT
// timed_run COMMAND [ARG...]: runs the command in the working directory with
// its output discarded, and prints its wall time in seconds, its peak resident
// set in KiB (the child's getrusage), its exit status, its user and system
// CPU time in seconds, and its minor page faults.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  timespec start, stop;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("wait4");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &stop);
  double wall = double(stop.tv_sec - start.tv_sec) + double(stop.tv_nsec - start.tv_nsec) * 1e-9;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%.6f %ld %d %.6f %.6f %ld\n", wall, usage.ru_maxrss, code,
         double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6,
         double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6, usage.ru_minflt);
  return 0;
}
