// SPDX-License-Identifier: MIT
/* pak-create [-0 ... -9] [-j N] ARCHIVE FOLDER: packs the tree below FOLDER
 * into ARCHIVE, every directory and regular file of it; anything else (a
 * symbolic link, a device) is named and left out. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <pak/pak.h>

/* The archive itself, left out of the pack: the entry archive_name in the
 * folder (archive_dev, archive_ino), or with no name the file of that
 * identity. */
static uint64_t archive_dev, archive_ino;
static const char* archive_name;

/* Adds what lies below the folder at disk, under the archive path prefix
 * ("" for the top). Returns 0, or -1 once the writer has failed. */
static int add_tree(pak_writer* writer, const char* disk, const char* prefix) {
  DIR* dir = opendir(disk);
  if (dir == NULL) {
    perror(disk);
    return -1;
  }
  struct stat folder;
  int holds_archive = stat(disk, &folder) == 0 && *archive_name != '\0' &&
                      (uint64_t)folder.st_dev == archive_dev &&
                      (uint64_t)folder.st_ino == archive_ino;
  int result = 0;
  struct dirent* d;
  while (result == 0 && (d = readdir(dir)) != NULL) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    if (holds_archive && strcmp(d->d_name, archive_name) == 0) continue;
    size_t disk_len = strlen(disk) + 1 + strlen(d->d_name) + 1;
    size_t path_len = strlen(prefix) + 1 + strlen(d->d_name) + 1;
    char* source = malloc(disk_len);
    char* path = malloc(path_len);
    if (source == NULL || path == NULL) {
      free(source);
      free(path);
      result = -1;
      break;
    }
    snprintf(source, disk_len, "%s/%s", disk, d->d_name);
    snprintf(path, path_len, "%s%s%s", prefix, *prefix ? "/" : "", d->d_name);
    struct stat st;
    if (lstat(source, &st) != 0) {
      perror(source);
    } else if (*archive_name == '\0' && (uint64_t)st.st_dev == archive_dev &&
               (uint64_t)st.st_ino == archive_ino) {
      /* the archive, written straight */
    } else if (S_ISDIR(st.st_mode)) {
      /* The directory's mode and time, as pakcreate stores them. */
      if (pak_writer_add_directory(writer, path) != PAK_OK ||
          pak_writer_set_attributes(writer, path, (uint32_t)(st.st_mode & 0777),
                                    (int64_t)st.st_mtim.tv_sec,
                                    (uint32_t)st.st_mtim.tv_nsec) != PAK_OK) {
        result = -1;
      } else {
        result = add_tree(writer, source, path);
      }
    } else if (S_ISREG(st.st_mode)) {
      if (pak_writer_add_file(writer, path, source) != PAK_OK) result = -1;
    } else {
      fprintf(stderr, "pak-create: %s: not a directory or a regular file, left out\n", source);
    }
    free(source);
    free(path);
  }
  closedir(dir);
  return result;
}

int main(int argc, char** argv) {
  int level = 6, threads = 0, arg = 1;
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; arg++) {
    if (argv[arg][1] >= '0' && argv[arg][1] <= '9' && argv[arg][2] == '\0') {
      level = argv[arg][1] - '0';
    } else if (strcmp(argv[arg], "-j") == 0 && arg + 1 < argc) {
      threads = atoi(argv[++arg]);
    } else {
      break;
    }
  }
  if (argc - arg != 2) {
    fprintf(stderr, "usage: pak-create [-0 ... -9] [-j N] ARCHIVE FOLDER\n");
    return 2;
  }
  const char* archive_path = argv[arg];
  const char* folder = argv[arg + 1];
  pak_writer* writer = pak_writer_new();
  if (writer == NULL) {
    fprintf(stderr, "pak-create: no memory\n");
    return 1;
  }
  int failed = pak_writer_set_level(writer, level) != PAK_OK ||
               pak_writer_set_threads(writer, threads) != PAK_OK ||
               pak_writer_open_path(writer, archive_path) != PAK_OK;
  if (!failed) {
    pak_writer_destination(writer, &archive_dev, &archive_ino, &archive_name);
    failed = add_tree(writer, folder, "") != 0 || pak_writer_finish(writer) != PAK_OK;
  }
  if (failed) {
    const char* message = pak_writer_error(writer);
    if (*message) fprintf(stderr, "pak-create: %s: %s\n", archive_path, message);
    pak_writer_free(writer); /* leaves no archive behind */
    return 1;
  }
  uint64_t files = 0, bytes = 0, archive_bytes = 0;
  pak_writer_totals(writer, &files, &bytes, &archive_bytes);
  fprintf(stderr, "pak-create: %s: %llu files, %llu bytes -> %llu bytes\n", archive_path,
          (unsigned long long)files, (unsigned long long)bytes,
          (unsigned long long)archive_bytes);
  pak_writer_free(writer);
  return 0;
}
