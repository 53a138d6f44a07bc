// pakextract ARCHIVE: extracts a PAK archive under the working directory.
#include "extract.h"
#include "interrupt.h"
#include "platform.h"

int main(int argc, char** argv) {
  startProgram_pak(&argc, &argv);
  // Interrupted, the run removes its temporary files (the unnamed ones
  // vanish by themselves) and then dies of the signal.
  catchInterrupts_pak();
  return runPakextract(argc, argv) == 0 ? 0 : 255;
}
