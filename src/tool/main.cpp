// SPDX-License-Identifier: MIT
// pakextract ARCHIVE: extracts a PAK archive under the working directory.
#include <pak/pak.h>

#include "extract.h"
#include "platform.h"

int main(int argc, char** argv) {
  startProgram_pak(&argc, &argv);
  // Interrupted, the run removes its temporary files (the unnamed ones
  // vanish by themselves) and then dies of the signal.
  pak_catch_signals(nullptr);
  return runPakextract(argc, argv) == 0 ? 0 : 255;
}
