// SPDX-License-Identifier: MIT
/* pak-extract ARCHIVE FOLDER: extracts the whole archive below FOLDER (made
 * when missing) on every thread, going on past failures, and names each
 * entry that fails. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <pak/pak.h>

/* Told each entry in index order: names the failures and goes on. */
static int on_outcome(void* context, const pak_outcome* outcome) {
  const char* archive_path = context;
  if (outcome->status != PAK_OK) {
    fprintf(stderr, "pak-extract: %s: %s: %s\n", archive_path, outcome->entry->path,
            pak_status_text(outcome->status));
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: pak-extract ARCHIVE FOLDER\n");
    return 2;
  }
  if (mkdir(argv[2], 0777) != 0 && errno != EEXIST) {
    perror(argv[2]);
    return 1;
  }
  pak_archive* archive = pak_archive_new();
  if (archive == NULL || pak_open_path(archive, argv[1]) != PAK_OK) {
    fprintf(stderr, "pak-extract: %s: %s\n", argv[1],
            archive ? pak_archive_error(archive) : "no memory");
    pak_archive_free(archive);
    return 1;
  }
  pak_extract_options options;
  pak_extract_options_init(&options); /* every entry, the archive's threads */
  options.on_outcome = on_outcome;
  options.context = argv[1];
  int status = 0;
  if (pak_extract(archive, argv[2], &options) != PAK_OK) {
    fprintf(stderr, "pak-extract: %s: %s\n", argv[1], pak_archive_error(archive));
    status = 1;
  }
  pak_archive_free(archive);
  return status;
}
