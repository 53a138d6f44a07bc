// pakextract ARCHIVE: extracts a PAK archive under the working directory.
#include <signal.h>

#include "extract.h"

namespace {

// Interrupted, the run removes its temporary files (the unnamed ones vanish
// by themselves) and then dies of the signal, as if it had none.
void onSignal(int sig) {
  removeTempFiles_pak();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  return runExtract(argc, argv) == 0 ? 0 : 255;
}
