// The signals of an interrupted run, taken on a thread of their own, where
// the cleanup may take locks and allocate as any code does.
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>

#include "output_file.h"

namespace {

sigset_t caught;
void (*tidy)() = nullptr;

void* waitForSignal(void*) {
  int sig = 0;
  while (sigwait(&caught, &sig) != 0) {
  }
  removeTempFiles_pak();
  if (tidy != nullptr) tidy();
  // Dies of the signal: the default action, delivered to this thread.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  return nullptr;
}

}  // namespace

void catchInterrupts_pak(void (*before_exit)()) {
  tidy = before_exit;
  sigemptyset(&caught);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&caught, sig);
  }
  if (pthread_sigmask(SIG_BLOCK, &caught, nullptr) != 0) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, size_t(256) << 10);
  pthread_t thread;
  if (pthread_create(&thread, &attr, waitForSignal, nullptr) != 0)
    pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);  // no thread: the default action
  pthread_attr_destroy(&attr);
}
