// SPDX-License-Identifier: MIT
/* pak-list ARCHIVE: each entry's size and path in index order, paths shown
 * as pak list shows them: a directory's ends in "/". */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <pak/pak.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pak-list ARCHIVE\n");
    return 2;
  }
  pak_archive* archive = pak_archive_new();
  if (archive == NULL || pak_open_path(archive, argv[1]) != PAK_OK) {
    fprintf(stderr, "pak-list: %s: %s\n", argv[1],
            archive ? pak_archive_error(archive) : "no memory");
    pak_archive_free(archive);
    return 1;
  }
  size_t count = 0;
  int status = 0;
  if (pak_entry_count(archive, &count) != PAK_OK) {
    fprintf(stderr, "pak-list: %s: %s\n", argv[1], pak_archive_error(archive));
    status = 1;
  }
  for (size_t i = 0; i < count; i++) {
    const pak_entry* entry = pak_entry_at(archive, i);
    if (entry->stop != PAK_STOP_NONE) {
      /* Extraction stops here: the entries after it are never reached. */
      fprintf(stderr, "pak-list: %s: %s: extraction stops here\n", argv[1], entry->stop_text);
      status = 1;
      break;
    }
    if (entry->path_len == 0) continue; /* the top: nothing is made for it */
    /* The path as the tools show it: bytes that could act on a terminal
     * become \xHH. */
    size_t len = pak_escape(entry->path, entry->path_len, NULL, 0);
    char* shown = malloc(len + 1);
    if (shown == NULL) {
      status = 1;
      break;
    }
    pak_escape(entry->path, entry->path_len, shown, len + 1);
    if (entry->kind == PAK_ENTRY_DIRECTORY) {
      printf("%12s  %s/\n", "-", shown);
    } else {
      printf("%12" PRIu64 "  %s\n", entry->size, shown);
    }
    free(shown);
  }
  pak_archive_free(archive);
  return status;
}
