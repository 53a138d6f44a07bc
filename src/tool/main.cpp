// pakextract ARCHIVE: extracts a PAK archive under the working directory.
#include "extract.h"

int main(int argc, char** argv) { return runExtract(argc, argv) == 0 ? 0 : 255; }
