// SPDX-License-Identifier: MIT
/* pak-print ARCHIVE PATH: writes the bytes that extraction writes at PATH to
 * standard output, as pak cat does for one file. */
#include <stdio.h>
#include <string.h>

#include <pak/pak.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: pak-print ARCHIVE PATH\n");
    return 2;
  }
  pak_archive* archive = pak_archive_new();
  if (archive == NULL || pak_open_path(archive, argv[1]) != PAK_OK) {
    fprintf(stderr, "pak-print: %s: %s\n", argv[1],
            archive ? pak_archive_error(archive) : "no memory");
    pak_archive_free(archive);
    return 1;
  }
  size_t i;
  pak_reader* reader = NULL;
  if (pak_find(archive, argv[2], strlen(argv[2]), &i) != PAK_OK ||
      pak_reader_open(archive, i, 0, &reader) != PAK_OK) {
    /* The message names the path: "a/b: not in the archive". */
    fprintf(stderr, "pak-print: %s: %s\n", argv[1], pak_archive_error(archive));
    pak_archive_free(archive);
    return 1;
  }
  char buf[65536];
  int64_t n;
  while ((n = pak_read(reader, buf, sizeof buf)) > 0) {
    if (fwrite(buf, 1, (size_t)n, stdout) != (size_t)n) break;
  }
  int status = 0;
  if (n < 0) {
    fprintf(stderr, "pak-print: %s: %s: %s\n", argv[1], argv[2], pak_reader_error(reader));
    status = 1;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "pak-print: cannot write to standard output\n");
    status = 1;
  }
  pak_reader_close(reader);
  pak_archive_free(archive);
  return status;
}
