// SPDX-License-Identifier: MIT
/* The PAK archive library: open an archive, walk its entries, read a file's
 * bytes, extract the tree below a folder, write a new archive.
 *
 * A C API in the shape of libarchive's and libzip's. Handles are opaque and
 * made by the library: pak_archive (an archive being read), pak_reader (one
 * file's bytes), pak_selection (the entries that a list of paths and
 * patterns names) and pak_writer (an archive being written). Every call that
 * can fail returns a pak_status; the handle then keeps a message that names
 * the cause (pak_archive_error, pak_reader_error, pak_writer_error), and the
 * errno behind it where the system failed (pak_archive_errno, ...). A
 * handle is used by one thread at a time, except where a call says
 * otherwise.
 *
 * Paths and names are byte strings used exactly as stored: no character set
 * is assumed, and each comes with its length. A path is where extraction
 * places an entry below the folder extracted into: levels joined by "/",
 * resolved ("." and ".." gone), "" for the top.
 *
 * The library's decisions are the extractor's: an archive is read, placed,
 * planned and written to disk the same way by every program built on it.
 * See <pak/format.h> for the layout.
 */
#ifndef PAK_PAK_H
#define PAK_PAK_H

#include <stddef.h>
#include <stdint.h>

#include <pak/format.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. Each failure that pakextract names has a status of its own. */
typedef enum pak_status {
  PAK_OK = 0,
  PAK_ERR_OPEN,          /* the archive cannot be opened (errno); a folder too */
  PAK_ERR_SHORT,         /* fewer than 40 bytes: no header */
  PAK_ERR_NOT_PAK,       /* the header's magic is not "PAK\0" */
  PAK_ERR_INDEX_MEMORY,  /* no memory for the inflated index */
  PAK_ERR_STORED_MEMORY, /* no memory for the index as stored */
  PAK_ERR_INDEX,         /* the index does not inflate within its declared size */
  PAK_ERR_COPY,          /* a pipe's copy in a temporary file cannot be written (errno) */
  PAK_ERR_DATA,          /* a file item does not inflate within its declared size */
  PAK_ERR_NOT_FILE,      /* the entry is no file that can be written or read */
  PAK_ERR_FOLDER,        /* the folder to extract into cannot be opened (errno) */
  PAK_ERR_CREATE,        /* an output file or directory cannot be made (errno) */
  PAK_ERR_WRITE,         /* an output file cannot be written whole or named (errno) */
  PAK_ERR_OUTSIDE,       /* the entry lies outside the folder extracted into */
  PAK_ERR_NAME,          /* Windows' rules: a level of its path is a name Windows cannot hold */
  PAK_ERR_BLOCKED,       /* the plan says the file can never be written (errno: EISDIR,
                            ENOTDIR or ENOENT) */
  PAK_ERR_MEMORY,        /* no memory (zlib's state, a handle, a buffer) */
  PAK_ERR_INPUT_MEMORY,  /* no memory for an item's stored bytes */
  PAK_ERR_OUTPUT_MEMORY, /* no memory for an item's inflated bytes */
  PAK_ERR_NOT_FOUND,     /* no entry at that path, or an operand that selects nothing */
  PAK_ERR_STOPPED,       /* a callback asked to stop */
  PAK_ERR_INVALID,       /* a call out of turn or an argument out of range */
  PAK_ERR_READ,          /* writer: a file to pack cannot be read, or changed (errno) */
  PAK_ERR_REFUSED,       /* writer: something that the format cannot hold */
  PAK_ERR_CHECKSUM       /* an item's or the index's bytes do not match their checksum */
} pak_status;

/* A short text for a status alone: "not a PAK archive". */
const char* pak_status_text(pak_status status);

/* The library's version, "1.0". */
const char* pak_version(void);

/* ---- Opening an archive ---------------------------------------------- */

typedef struct pak_archive pak_archive;

/* A new, unopened archive handle; NULL when there is no memory. */
pak_archive* pak_archive_new(void);

/* Closes the archive, if open, and frees the handle and everything it gave
 * out (entries, readers still open, selections). NULL is allowed. */
void pak_archive_free(pak_archive* archive);

/* Options, set before opening. */

/* Threads for extraction and for large items (1 to 256; 0, the default, is
 * one per CPU this process may run on). */
pak_status pak_set_threads(pak_archive* archive, int threads);

/* Windows' rules for names (on by default in a Windows build, off
 * elsewhere): a level that Windows cannot hold makes nothing, and paths
 * that differ only in case are one path. */
pak_status pak_set_windows_names(pak_archive* archive, int on);

/* How an archive that cannot be read at an offset (a pipe) is read. */
typedef enum pak_pipe_mode {
  /* Copied as it is read into an unnamed temporary file in TMPDIR (default
   * /tmp), then read from there: every call works. The default. */
  PAK_PIPE_COPY = 0,
  /* Read front to back: the index now, the items as pak_extract reaches
   * them (an archive whose items lie out of index order is then copied).
   * Only pak_extract reads items of such an archive; readers give
   * PAK_ERR_INVALID. */
  PAK_PIPE_STREAM = 1
} pak_pipe_mode;
pak_status pak_set_pipe_mode(pak_archive* archive, pak_pipe_mode mode);

/* Told the bytes of a pipe read so far while it is copied. */
typedef void (*pak_read_progress_fn)(void* context, uint64_t bytes_read);
pak_status pak_set_read_progress(pak_archive* archive, pak_read_progress_fn fn, void* context);

/* Told the header once it is read and found to be an archive's, before the
 * index is loaded (pakextract prints its size lines here). */
typedef void (*pak_header_fn)(void* context, const PakHeader* header);
pak_status pak_set_header_callback(pak_archive* archive, pak_header_fn fn, void* context);

/* Opens the archive at path ("-" is standard input), reads its header and
 * loads its index. A folder is refused as PAK_ERR_OPEN (EISDIR). Fails with PAK_ERR_OPEN, PAK_ERR_SHORT, PAK_ERR_NOT_PAK,
 * PAK_ERR_INDEX_MEMORY, PAK_ERR_STORED_MEMORY, PAK_ERR_INDEX, PAK_ERR_COPY,
 * PAK_ERR_CHECKSUM (the index is not the metadata block's) or
 * PAK_ERR_INVALID (already open). */
pak_status pak_open_path(pak_archive* archive, const char* path);

/* The same for a descriptor open for reading, which the archive takes and
 * closes (also when opening fails). A descriptor of a folder fails as an
 * archive too short for a header, since nothing can be read from it. */
pak_status pak_open_fd(pak_archive* archive, int fd);

/* The message of the last failure on this handle ("" when none), without the
 * archive's name: "not a PAK archive", "cannot open: No such file or
 * directory", "the index: truncated: 12 of its 90 stored bytes are
 * missing". */
const char* pak_archive_error(const pak_archive* archive);
/* The status of the last failure, PAK_OK when none. */
pak_status pak_archive_status(const pak_archive* archive);
/* The errno behind the last failure, 0 when it did not come from the
 * system. */
int pak_archive_errno(const pak_archive* archive);
/* Where the archive ends inside its header (PAK_ERR_SHORT) or its stored
 * index (PAK_ERR_INDEX, or an open archive whose index still inflated):
 * how many of the expected bytes are missing; 0 when none are. */
uint64_t pak_archive_missing(const pak_archive* archive, uint64_t* expected);

/* What the open archive holds. */
pak_status pak_archive_header(const pak_archive* archive, PakHeader* header);
/* The archive's size in bytes (UINT64_MAX while it is read front to back). */
uint64_t pak_archive_size(const pak_archive* archive);

/* -- Reading: the metadata block -- */
/* What opening found of the metadata block (<pak/format.h>). A block that
 * is PRESENT was taken: the index was checked against its CRC-32 (opening
 * fails with PAK_ERR_CHECKSUM, "the index: checksum mismatch", where it
 * differs), every entry carries its CRC-32, mode and time (has_metadata),
 * and every file's bytes are checked as they are extracted, decided or
 * read (PAK_ERR_CHECKSUM). A DAMAGED one (its signature is there, a check
 * fails) is not taken, and the archive reads as one with none (ABSENT).
 * A pipe read front to back (PAK_PIPE_STREAM) yields the block only where
 * no item's stored bytes begin inside it. */
typedef enum pak_metadata_state {
  PAK_METADATA_ABSENT = 0,
  PAK_METADATA_PRESENT,
  PAK_METADATA_DAMAGED
} pak_metadata_state;
pak_metadata_state pak_archive_metadata(const pak_archive* archive);

/* ---- Entries ---------------------------------------------------------- */

typedef enum pak_entry_kind { PAK_ENTRY_FILE = 0, PAK_ENTRY_DIRECTORY = 1 } pak_entry_kind;

/* Why extraction stops at an entry. */
typedef enum pak_stop {
  PAK_STOP_NONE = 0,
  PAK_STOP_OUTSIDE,        /* it lies outside the folder extracted into */
  PAK_STOP_NAMES_DIRECTORY /* a file item whose path names a directory */
} pak_stop;

/* What extraction that goes on past failures does with an entry (the plan). */
typedef enum pak_verdict {
  PAK_VERDICT_WRITTEN = 0,    /* a file: the last entry at its path, written there */
  PAK_VERDICT_FALLBACK,       /* a file: an earlier entry at a path, written only where
                                 the ones after it do not inflate */
  PAK_VERDICT_BLOCKED,        /* a file that can never be written (verdict_errno) */
  PAK_VERDICT_DIRECTORY,      /* a directory that extraction makes */
  PAK_VERDICT_NO_DIRECTORY,   /* a directory it does not make: the top, or a file of
                                 the archive stands at its path or above it */
  PAK_VERDICT_NAME,           /* Windows' rules: a name Windows cannot hold */
  PAK_VERDICT_STOP,           /* extraction stops here (stop says why) */
  PAK_VERDICT_LEFT_OUT        /* a file pak_set_placement leaves no level of: nothing is
                                 made for it */
} pak_verdict;

/* One entry of the index, placed. The strings are NUL-terminated, hold no
 * NUL, and live as long as the archive. */
typedef struct pak_entry {
  size_t index;                 /* its place in the index, from 0 */
  pak_entry_kind kind;
  const char* name;             /* the name as stored */
  size_t name_len;
  const char* path;             /* where extraction places it; for a directory the
                                   directory it makes ("" for the top) */
  size_t path_len;
  /* For a file, the text of pakextract's file-name line before it is
   * escaped ("" for a directory). */
  const char* report_path;
  size_t report_path_len;
  /* For an entry that lies outside the folder, the path as the walk built
   * it, which the refusal names ("" otherwise). */
  const char* stop_text;
  size_t stop_text_len;
  /* The bytes of the inflated index after this entry's record and name,
   * which pakextract's report prints. */
  uint32_t index_left;
  PakItem record;               /* the 52-byte record, its thirteen fields */
  uint64_t size;                /* declared size after inflation */
  uint64_t stored_size;         /* declared size as stored */
  uint64_t stored_offset;       /* where its stored bytes begin in the archive */
  uint64_t missing;             /* of those, bytes past the end of the archive */
  pak_stop stop;                /* extraction stops at it: then it is the last entry */
  pak_verdict verdict;
  int verdict_errno;            /* PAK_VERDICT_BLOCKED: EISDIR, ENOTDIR or ENOENT */
  size_t file;                  /* a file: its path's number for pak_file_entries,
                                   else SIZE_MAX */
  /* The archive's metadata, where it carries them (has_metadata). */
  int has_metadata;
  uint32_t crc32;               /* of the bytes extraction writes */
  uint32_t mode;                /* permission bits, 0777 */
  int64_t mtime_sec;            /* modification time since the epoch */
  uint32_t mtime_nsec;
} pak_entry;

/* The entries up to and including the one extraction stops at, in index
 * order. Fail with PAK_ERR_MEMORY (the plan's memory) or PAK_ERR_INVALID
 * (not open). */
pak_status pak_entry_count(pak_archive* archive, size_t* count);
/* Entry i (0 .. count-1), or NULL. The record is made when asked for, from
 * the plan, and stays as it is until 64 more records have been asked for on
 * the archive or the archive is freed: a caller that keeps entries copies
 * them. Its strings live as long as the archive. */
const pak_entry* pak_entry_at(pak_archive* archive, size_t i);
/* Entries first .. first + count - 1 copied into out (room for count), each
 * as pak_entry_at gives it: one call in place of count. PAK_ERR_INVALID
 * when they pass the last entry; else fails as pak_entry_count. */
pak_status pak_entries(pak_archive* archive, size_t first, size_t count, pak_entry* out);

/* The entries at one file path in index order, the last one first to be
 * written; entry->file numbers the path. */
pak_status pak_file_entries(pak_archive* archive, size_t file, const size_t** entries,
                            size_t* count);

/* The entry that is placed at path (len bytes; "/" at its end is ignored):
 * for a file path the last entry there, for a directory the first one that
 * makes it. With Windows' rules, case is folded as extraction folds it.
 * PAK_ERR_NOT_FOUND when none is. */
pak_status pak_find(pak_archive* archive, const char* path, size_t len, size_t* entry);

/* ---- Selections -------------------------------------------------------- */

typedef struct pak_selection pak_selection;

/* The entries that operands name: each is a path or a shell pattern ("*",
 * "?", "[...]", "\" quoting; "*" also matches "/"). An operand that names
 * a path of the archive as it stands, as raw bytes or as the tools show it
 * (with \xHH, and "\\" as pak_escape_name shows a backslash), is that path
 * even where it holds pattern bytes; any other is a pattern when it holds
 * pattern bytes. One that is a path as pak_escape_name shows it names only
 * the paths shown so ("a\x0ab" the path with a newline, not the path of
 * those bytes). Either selects the entries at that
 * path or matching it and everything below them; a "/" at its end is
 * ignored. count 0 selects everything. */
pak_status pak_select(pak_archive* archive, const char* const* operands, size_t count,
                      pak_selection** selection);
/* Whether entry i is selected. */
int pak_selected(const pak_selection* selection, size_t i);
/* The operands that selected nothing, in the order given. */
size_t pak_unused_count(const pak_selection* selection);
const char* pak_unused_at(const pak_selection* selection, size_t k);
void pak_selection_free(pak_selection* selection);

/* Whether name matches the shell pattern, as selections match it: 1 or 0. */
int pak_match(const char* pattern, const char* name);

/* -- For pak's subcommands -- */
/* Whether text holds a byte that makes a pattern ("*", "?", "[", "\"): 1 or
 * 0. Text without them names only itself. */
int pak_is_pattern(const char* text);

/* -- Selections and placement: pak's extraction options -- */
/* Places every entry at another path, as tar's --strip-components and
 * unzip's -j do: strip_components drops that many leading levels of every
 * path (an entry with that many levels or fewer is left out: a file's
 * verdict is PAK_VERDICT_LEFT_OUT and a directory makes nothing); with
 * junk_paths each file is placed at its last level and no directory is
 * made. The paths are resolved first, so no level is "." or "..". The
 * entries' paths, the plan's verdicts (collisions, blocked files, Windows'
 * names), pak_find and extraction are then those of the paths so made;
 * pak_select and pak_exclude still match the paths as resolved before.
 * Set before the entries are first asked for: PAK_ERR_INVALID once they
 * have been (the plan is made), or on an archive not open. */
pak_status pak_set_placement(pak_archive* archive, unsigned strip_components, int junk_paths);
/* Leaves out of selection every entry that one of the count patterns
 * excludes, as tar's --exclude does: one whose path (as resolved, before
 * pak_set_placement), the path of a directory above it, or the name of one
 * of its levels matches the pattern (pak_match). A directory excluded
 * takes everything below it along. */
pak_status pak_exclude(pak_archive* archive, pak_selection* selection,
                       const char* const* patterns, size_t count);

/* ---- Reading one file ---------------------------------------------------- */

typedef struct pak_reader pak_reader;

typedef enum pak_read_flags {
  /* Decide first whether the item inflates, on every thread for a large
   * one, and give out no byte of an item that does not. Without it, bytes
   * come as the item inflates and a damaged item fails where the damage is
   * reached. */
  PAK_READ_VERIFY_FIRST = 1,
  /* The reader is read through pak_read_at alone (a mount): opening it
   * inflates nothing and starts no thread, and pak_read fails with
   * PAK_ERR_INVALID. */
  PAK_READ_AT_ONLY = 2
} pak_read_flags;

/* A reader of file entry i's bytes exactly as extraction writes them: the
 * inflated bytes, then zeros up to the declared size when the stream ends
 * short. PAK_ERR_NOT_FILE for a directory or an entry extraction stops at;
 * with PAK_READ_VERIFY_FIRST, PAK_ERR_DATA (or PAK_ERR_CHECKSUM) for an
 * item that does not inflate; PAK_ERR_MEMORY. */
pak_status pak_reader_open(pak_archive* archive, size_t i, unsigned flags, pak_reader** reader);

/* Reads up to len bytes from where the reader stands into buf. Returns the
 * count, 0 at the end, -1 on failure (pak_reader_status: PAK_ERR_DATA,
 * PAK_ERR_CHECKSUM, PAK_ERR_MEMORY). Without PAK_READ_VERIFY_FIRST, an item
 * that does not inflate gives every byte one zlib inflate call over it makes
 * before refusing it (a stream that runs past the declared size: that size),
 * then fails; a large item comes on the archive's threads, in order, as its
 * chunks are confirmed. */
int64_t pak_read(pak_reader* reader, void* buf, size_t len);

/* Reads up to len bytes at offset of the item (0 past its end) into buf,
 * through the archive's random access points: the item is inflated whole
 * once, saving points, and a read far into it resumes from the nearest
 * point below. Returns the count or -1, as pak_read. May be called from
 * several threads at once, on the same reader too; does not move where
 * pak_read stands. */
int64_t pak_read_at(pak_reader* reader, uint64_t offset, void* buf, size_t len);

/* Pieces of an item's bytes, at offset in the item; nonzero stops. */
typedef int (*pak_data_fn)(void* context, uint64_t offset, const void* data, size_t len);

/* Decides whether the item inflates, as the first pak_read_at does, and
 * passes each piece of its bytes to data (if not NULL) as the item is
 * inflated: in order, from one thread at a time, each byte once (not the
 * zeros past a stream that ends short). The pieces are judged only by what
 * the call returns: PAK_OK, PAK_ERR_DATA, PAK_ERR_CHECKSUM, PAK_ERR_MEMORY,
 * or PAK_ERR_STOPPED when data returned nonzero (the item is then decided
 * by the next call that needs it). An item already decided passes nothing:
 * the call returns the decision. */
pak_status pak_reader_check(pak_reader* reader, pak_data_fn data, void* context);

/* The same, but a large item's pieces may come from several threads at
 * once and in any order, as its chunks are confirmed (still each byte once,
 * and none after the call returns): data must take them so. */
pak_status pak_reader_check_unordered(pak_reader* reader, pak_data_fn data, void* context);

/* Whether the item's stream ended short of its declared size (valid once
 * pak_read has returned 0, or after PAK_READ_VERIFY_FIRST): the bytes it
 * made, the rest being zeros. */
uint64_t pak_reader_produced(const pak_reader* reader);

const char* pak_reader_error(const pak_reader* reader);
pak_status pak_reader_status(const pak_reader* reader);
void pak_reader_close(pak_reader* reader);

/* The bytes that the archive's random access keeps (points, idle streams)
 * at most; set before the first pak_read_at. Default 64 MiB. */
pak_status pak_set_random_access_budget(pak_archive* archive, size_t bytes);

/* -- Reading one file whole -- */
/* Inflates file entry i whole into buf, which has room for len bytes (at
 * least the entry's size): the bytes extraction writes, zeros up to the
 * declared size where the stream ends short, checked against the metadata
 * block's CRC-32 where the archive carries it. A large item is inflated on
 * the archive's threads, each piece copied once, straight to its place in
 * buf. Returns PAK_OK with all size bytes in buf; on failure buf holds
 * nothing to use: PAK_ERR_DATA, PAK_ERR_CHECKSUM, PAK_ERR_NOT_FILE (a
 * directory, an entry extraction stops at), PAK_ERR_INVALID (no such entry,
 * len short of the size, an archive read front to back), PAK_ERR_MEMORY;
 * the archive's message names the entry's path. */
pak_status pak_read_entry(pak_archive* archive, size_t i, void* buf, size_t len);

/* ---- Extracting ------------------------------------------------------------ */

typedef enum pak_extract_flags {
  /* On the first failure, stop there and take back what was made past it,
   * so the folder holds what a run in index order that stopped there
   * leaves: every entry in index order, a directory made when its entry
   * comes, a file replacing what stood at its path (pakextract's run).
   * Without it, the run goes on past failures: for each path the last entry
   * that inflates is written, entries that can never be written are named,
   * and the run ends having done all it can. */
  PAK_EXTRACT_STOP_ON_FAILURE = 1,
  /* Leave a file that stands at an entry's path as it is (go on only). */
  PAK_EXTRACT_KEEP_EXISTING = 2,
  /* Decide every selected file entry, in index order, and write nothing:
   * whether it inflates, and how many bytes its stream makes. */
  PAK_EXTRACT_DECIDE_ONLY = 4,
  /* Restore the archive's modes and times where it carries them. */
  PAK_EXTRACT_RESTORE_MODES = 8,
  PAK_EXTRACT_RESTORE_TIMES = 16
} pak_extract_flags;

typedef enum pak_event {
  PAK_EVENT_FILE = 0,  /* a file entry is decided */
  PAK_EVENT_DIRECTORY, /* a directory entry is done */
  PAK_EVENT_BLOCKED,   /* go on: a file entry that can never be written */
  PAK_EVENT_STOPPED    /* the entry extraction stops at */
} pak_event;

/* What happened to one entry, told in index order. entry lives until the
 * callback returns; with STOP_ON_FAILURE its verdict and file are not set
 * (the run does not plan the whole index first). */
typedef struct pak_outcome {
  pak_event event;
  const pak_entry* entry;
  /* PAK_OK (written; a directory made or there already), or PAK_ERR_DATA,
   * PAK_ERR_CHECKSUM, PAK_ERR_CREATE, PAK_ERR_WRITE, PAK_ERR_OUTSIDE,
   * PAK_ERR_NAME, PAK_ERR_BLOCKED, PAK_ERR_MEMORY, PAK_ERR_INPUT_MEMORY,
   * PAK_ERR_OUTPUT_MEMORY, PAK_ERR_NOT_FILE. */
  pak_status status;
  int sys_errno;
  int kept;         /* KEEP_EXISTING: something stood at its path, left as it was */
  size_t damaged;   /* go on: later entries at its path that did not inflate */
  uint64_t produced; /* DECIDE_ONLY: the bytes its stream made */
} pak_outcome;

/* Told each outcome; returns 0 to go on, anything else to stop there (with
 * STOP_ON_FAILURE, what was made past the entry is taken back). */
typedef int (*pak_outcome_fn)(void* context, const pak_outcome* outcome);
/* Told the files and bytes done of the totals as files complete (in
 * extraction, after each file's outcome, on the thread that tells outcomes);
 * a caller that draws a progress line decides how often to draw it. */
typedef void (*pak_progress_fn)(void* context, uint64_t files_done, uint64_t files_total,
                                uint64_t bytes_done, uint64_t bytes_total);

typedef struct pak_extract_options {
  unsigned flags;                 /* pak_extract_flags */
  int threads;                    /* 0: the archive's */
  const pak_selection* selection; /* NULL: everything */
  pak_outcome_fn on_outcome;
  pak_progress_fn on_progress;
  void* context;                  /* passed to both */
} pak_extract_options;

/* Sets *options to its defaults: go on past failures, the archive's
 * threads, everything, no callbacks. */
void pak_extract_options_init(pak_extract_options* options);

/* Extracts the archive, or the entries the selection selects with the
 * directories that hold them, below folder
 * (which must exist; "." is the working directory). Nothing is written
 * outside it: every level of every path is opened below the folder, and a
 * link already there is followed only while it stays beneath it.
 * Returns PAK_OK when every entry was done, else the status of the first
 * failure (PAK_ERR_STOPPED when a callback stopped the run), with the
 * archive's message naming it; PAK_ERR_FOLDER when the folder cannot be
 * opened, PAK_ERR_COPY when a pipe read front to back must be copied and
 * cannot be, PAK_ERR_INPUT_MEMORY when its buffer cannot be had. */
pak_status pak_extract(pak_archive* archive, const char* folder,
                       const pak_extract_options* options);

/* ---- Writing ---------------------------------------------------------------- */

typedef struct pak_writer pak_writer;

/* The smallest archive the compressor can make, at about seven times the
 * CPU time of level 9. */
#define PAK_LEVEL_BEST 10

pak_writer* pak_writer_new(void);
/* Frees the writer; an archive not finished is not left behind (its
 * temporary file is removed). NULL is allowed. */
void pak_writer_free(pak_writer* writer);

/* 0 stores, 1 to 9 as zlib counts, PAK_LEVEL_BEST; default 6. */
pak_status pak_writer_set_level(pak_writer* writer, int level);
/* Compressing threads (1 to 256; 0, the default: one per CPU). */
pak_status pak_writer_set_threads(pak_writer* writer, int threads);
/* Files added from disk are opened through symbolic links (a link's target
 * is packed under its name). Off by default: a link is refused. */
pak_status pak_writer_set_follow_links(pak_writer* writer, int on);
/* Told the files and bytes compressed of the totals as files complete. */
pak_status pak_writer_set_progress(pak_writer* writer, pak_progress_fn fn, void* context);

/* Where the archive goes: path ("-" is standard output). Only a regular file
 * is ever replaced, through a temporary file beside it renamed over it once
 * the archive is complete; a link is followed to the file it leads to; a
 * FIFO, a device or a socket is written straight. Fails with PAK_ERR_OPEN
 * (a directory, a missing folder, too many links). */
pak_status pak_writer_open_path(pak_writer* writer, const char* path);
/* The same for a descriptor open for writing, written straight; the writer
 * does not close it. */
pak_status pak_writer_open_fd(pak_writer* writer, int fd);
/* What a caller that scans a tree must leave out of it, once the writer is
 * open. An archive that replaces a regular file: *name (NULL is allowed) is
 * the name it stands under, and dev and ino are the identity (device and
 * inode) of the folder that holds it: the entry of that name in that folder
 * is the archive, whether a file stands there yet or not. An archive written
 * straight: *name is "", and dev and ino are the identity of the file
 * written to, 0 when it is not known. PAK_ERR_INVALID before opening. */
pak_status pak_writer_destination(const pak_writer* writer, uint64_t* dev, uint64_t* ino,
                                  const char** name);

/* Adds entries under archive paths: levels joined by "/", none empty, "."
 * or "..", no NUL. A path's directories need not be added; they are made
 * as the archive lays out its tree. Fail with PAK_ERR_REFUSED (a bad path, a
 * path added twice, a file where a directory is, a size past what the format
 * holds), PAK_ERR_READ (add_file: the file cannot be read), PAK_ERR_MEMORY. */
pak_status pak_writer_add_directory(pak_writer* writer, const char* archive_path);
/* A regular file from disk, read when the archive is finished; its size is
 * taken now, and a file that changes before it is read fails the archive. */
pak_status pak_writer_add_file(pak_writer* writer, const char* archive_path,
                               const char* source_path);
/* len bytes from memory, copied now. */
pak_status pak_writer_add_bytes(pak_writer* writer, const char* archive_path, const void* data,
                                size_t len);

/* Lays the entries out in the format's order (the top's files, then the
 * directories that hold files depth first each followed by its files, then
 * the directories that hold none; names sorted by their bytes), compresses
 * the files on every thread and writes the archive. The same entries give
 * the same bytes at any thread count. Fails with PAK_ERR_READ, PAK_ERR_WRITE
 * (errno), PAK_ERR_MEMORY, PAK_ERR_REFUSED; nothing is left behind then,
 * except in a destination written straight, where what was written is
 * incomplete. */
pak_status pak_writer_finish(pak_writer* writer);
/* After finish: the files and bytes packed and the archive's size. */
pak_status pak_writer_totals(const pak_writer* writer, uint64_t* files, uint64_t* bytes,
                             uint64_t* archive_bytes);

/* The message of the last failure ("" when none), naming the path it is
 * about: "sub/a.bin: changed while being packed". */
const char* pak_writer_error(const pak_writer* writer);
pak_status pak_writer_status(const pak_writer* writer);
int pak_writer_errno(const pak_writer* writer);

/* ---- Writing: the metadata block ------------------------------------------- */

/* The archive begins its data area with the metadata block (<pak/format.h>):
 * each entry's CRC-32, taken as its bytes are compressed, permission bits
 * and modification time, and the index's CRC-32; it costs 24 bytes and 20
 * for each entry. On by default; 0 leaves it out, and the archive is then
 * the same entries laid out with no block, its first file at position 0. */
pak_status pak_writer_set_metadata(pak_writer* writer, int on);
/* Sets the permission bits (mode & 0777) and the modification time
 * (seconds since 1970-01-01 UTC, and nanoseconds, below 1000000000) of an
 * entry already added, or of a directory made as a level of one.
 * add_file takes them from the file's status (on Windows the bits are 0644,
 * 0755 for a name ending .exe, .bat or .cmd in any case); add_bytes gives
 * 0644 and add_directory 0755, both at time 0. Fails with PAK_ERR_NOT_FOUND
 * (no such entry), PAK_ERR_INVALID (the nanoseconds, after finish). */
pak_status pak_writer_set_attributes(pak_writer* writer, const char* archive_path, uint32_t mode,
                                     int64_t mtime_sec, uint32_t mtime_nsec);

/* ---- Names and programs ------------------------------------------------------ */

/* Shows len bytes of a name or path as every tool shows them: bytes that
 * could act on a terminal or make the name read as another as \xHH.
 * Writes at most cap bytes and a NUL to out (out may be NULL when cap is 0)
 * and returns the length of the whole text, as snprintf does. */
size_t pak_escape(const char* bytes, size_t len, char* out, size_t cap);
/* As pak_escape, and a backslash shown as "\\" as well, so that no name
 * shown reads as another: "a\x0ab" is then only the name with a newline and
 * "a\\x0ab" only the one with a backslash. pak and pakcreate show names so;
 * pakextract's report shows a backslash as it is. */
size_t pak_escape_name(const char* bytes, size_t len, char* out, size_t cap);
/* A path of the system's files (an archive, a folder, a file to pack) as
 * pak and pakcreate show it: as pak_escape_name, but on Windows, where a
 * path's folders are joined by "\" and no name holds one, as pak_escape. */
size_t pak_escape_path(const char* bytes, size_t len, char* out, size_t cap);

/* ---- Files read below a directory --------------------------------------------- */

/* As add_file, for the file at source_path below the directory top (a path
 * of levels joined by "/"). top is opened once, at its first use, and may
 * be reached through links; every level of source_path is opened below the
 * one above it, following no link (with follow_links, links are followed).
 * The file read at finish must be the one found here, the same device and
 * inode: a level that has become a link, or another file, fails finish with
 * PAK_ERR_READ ("changed while being packed"). Messages name the file as
 * top "/" source_path. */
pak_status pak_writer_add_file_below(pak_writer* writer, const char* archive_path,
                                     const char* top, const char* source_path);

/* ---- Files copied from another archive --------------------------------------- */

/* Adds file entry i of the open archive under archive_path, its stored bytes
 * copied as they are at finish, neither inflated nor compressed (inside the
 * system where it can, on the writer's threads for a data area of 16 MiB or
 * more), with its declared size, and its CRC-32, mode and time where the
 * archive carries them (set_attributes may change the mode and time). An
 * item made by this library at the writer's level is the stream compressing
 * the file's bytes would give, so the archive is then byte for byte the one
 * adding the file itself makes. The archive must stay open and unchanged
 * until finish. Fails with PAK_ERR_NOT_FILE (a directory,
 * the entry extraction stops at, an item the archive cuts short),
 * PAK_ERR_INVALID (no such entry, an archive not open or read front to
 * back, or one that carries no metadata block for a writer that writes
 * one: there is no CRC-32 to give), and as add_file does. */
pak_status pak_writer_add_stored(pak_writer* writer, const char* archive_path,
                                 pak_archive* archive, size_t i);

/* For programs: takes SIGINT, SIGTERM and SIGHUP (unless ignored) on a
 * thread of its own, which removes every temporary name the library made,
 * runs before_exit (when set), then ends the process by the same signal.
 * So do the other signals from outside whose default ends a process:
 * SIGPIPE (also as a write to a pipe whose reader is gone raises it; where
 * it is ignored, such a write fails with EPIPE), SIGXCPU, SIGALRM, SIGUSR1,
 * SIGUSR2, SIGVTALRM and SIGPROF. SIGXFSZ is ignored: a write past the file
 * size limit fails with EFBIG. Call it first in main, before any thread
 * starts. */
void pak_catch_signals(void (*before_exit)(void));

#ifdef __cplusplus
}
#endif

#endif /* PAK_PAK_H */
