// SPDX-License-Identifier: MIT
// What differs between POSIX systems and Windows, behind one small interface.
//
// Files and directories are int descriptors on both. A directory descriptor
// is what every lookup below a folder starts from (beneath.h); a name given
// with one is a single level, never a path. Names are bytes: on Windows valid
// UTF-8 becomes UTF-16 for the wide file calls, and a name that is not valid
// UTF-8 is read as Windows-1252, one character per byte; every path reaches
// the system as a "\\?\" absolute path, so a path of any length lands.
//
// Failures return -1 with errno set to the POSIX reason (ENOENT, EEXIST,
// ENOTDIR, EISDIR, ELOOP for a link or reparse point where a directory was
// asked for, ENOSPC, EACCES, ...), on Windows mapped from the system's error.
#ifndef PAK_PLATFORM_H
#define PAK_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The working directory, where a directory descriptor is asked for.
constexpr int PAK_CWD = -100;

enum PakFileKind : uint8_t { PAK_KIND_FILE, PAK_KIND_DIRECTORY, PAK_KIND_LINK, PAK_KIND_OTHER };

struct PakFileInfo {
  PakFileKind kind = PAK_KIND_OTHER;
  uint64_t size = 0;
  uint64_t device = 0;  // with node, tells one file or directory from another
  uint64_t node = 0;
  uint32_t mode = 0;  // permission bits (POSIX)
  // The last modification, since 1970-01-01 UTC.
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};

// --- Directories and the names in them --------------------------------------

// Opens the directory name in dir, following no link: a link or reparse
// point there gives ELOOP (or ENOTDIR).
int openDirAt_pak(int dir, const char* name);
// Opens the directory at path (a whole path, as the user gave it).
int openDirPath_pak(const char* path);
// A descriptor of its own for dir (PAK_CWD too).
int dupDir_pak(int dir);
// The target of the link name in dir; -1 (errno) when name is no link.
int readLinkAt_pak(int dir, const char* name, std::string* target);
// What is at name in dir; follow says whether a link is followed.
int statAt_pak(int dir, const char* name, bool follow, PakFileInfo* info);
// What the open file fd is.
int statFd_pak(int fd, PakFileInfo* info);
// Makes the directory name in dir (permission bits mode before the
// file-creation mask, where there are).
int makeDirAt_pak(int dir, const char* name, unsigned mode);
// Removes the file (or, with directory set, the empty directory) name.
int removeAt_pak(int dir, const char* name, bool directory);
// Renames from to to, both in dir, replacing a file that is at to.
int renameAt_pak(int dir, const char* from, const char* to);
// A second name to for the file from, both in dir; EEXIST when to is taken.
int linkAt_pak(int dir, const char* from, const char* to);

// The names in dir, without "." and "..", in the system's order. On Windows
// a name that holds an unpaired surrogate cannot be told in UTF-8: the call
// fails with EILSEQ and *bad holds the name with the surrogate as "\uD800".
int readDirNames_pak(int dir, std::vector<std::string>* names, std::string* bad);

// --- Files ------------------------------------------------------------------

// Creates the new file name in dir for writing (mode before the file-creation
// mask, where there is one); EEXIST when the name is taken.
int createFileAt_pak(int dir, const char* name, unsigned mode);
// Opens the file at path for reading ("-" is not special here).
int openReadPath_pak(const char* path);
// Opens name in dir for reading; a link is followed only with follow set.
// A FIFO or device opens without waiting and without becoming the
// controlling terminal (statFd_pak then tells what it is).
int openReadAt_pak(int dir, const char* name, bool follow);
// Whether this system gives files that have no name until they are linked in.
bool unnamedFilesWork_pak();
// An unnamed file for writing in the directory sub (a path below dir, "."
// for dir itself), or -1 (EOPNOTSUPP where the file system has none).
int openUnnamedAt_pak(int dir, const char* sub);
// Gives the unnamed file fd the name name in dir; EEXIST when it is taken.
int linkUnnamedAt_pak(int fd, int dir, const char* name);
// The folder for temporary files: TMPDIR when it is set and not empty, else
// the system's (/tmp; on Windows the folder GetTempPath names).
std::string tempFolder_pak();
// A scratch file for reading and writing in the directory dir_path
// (tempFolder_pak() where dir_path is empty), gone once closed: it has no
// name, or loses it at once where the file system has no unnamed files.
int openScratch_pak(const char* dir_path);
// Opens the file at path for writing where it stands, for a file that is
// written to and not replaced: a FIFO, a device, or (POSIX) a socket, which
// is connected to. A FIFO waits here for its reader.
int openWritePath_pak(const char* path);

// Creates a new file for writing at path, whose last six characters
// "XXXXXX" become a name nothing holds; path is changed to it.
int createTempFile_pak(std::string* path);
// As createTempFile_pak, and until releaseGuardedTemp_pak an interrupt
// removes the file before it ends the process. One at a time, for a program
// that has no onInterrupt_pak handler.
int createGuardedTemp_pak(std::string* path);
// Ends the guard (removing the file first when remove is set); the
// interrupt handling that stood before comes back.
void releaseGuardedTemp_pak(bool remove);
// Gives the file fd the permissions of a newly created one (0666 less the
// file-creation mask), where the system has permission bits.
int setNewFileMode_pak(int fd);
// The file-creation mask (0 where there is none), read by setting it and
// setting it back: call it before other threads create files.
uint32_t fileCreationMask_pak();
// Sets the permission bits of the open file or directory fd; on Windows,
// which has none, does nothing.
int setModeFd_pak(int fd, uint32_t mode);
// Sets the modification time of the open file or directory fd (seconds
// since 1970-01-01 UTC and nanoseconds); the access time is left as it is.
int setTimesFd_pak(int fd, int64_t sec, uint32_t nsec);
// Copies up to len bytes of from, at *offset (moved on), to where to stands
// (the end of a file being written, or a pipe, socket or device) inside the
// system; -1 with ENOSYS where it cannot (then read and write).
long long copyRange_pak(int from, uint64_t* offset, int to, size_t len);
// Sets aside room for the first len bytes of the file fd is about to be
// written with, its size left as it is, where the system can: the writes
// then find their blocks in place, and the file system has none to find
// when the file is renamed over another. Advisory: the writes report what
// fails, and a system without it does nothing.
void reserveSpace_pak(int fd, uint64_t len);

int closeFd_pak(int fd);
// A descriptor, closed when it goes (-1: none).
struct PakFd {
  PakFd() = default;
  explicit PakFd(int f) : fd(f) {}
  ~PakFd() {
    if (fd >= 0) closeFd_pak(fd);
  }
  PakFd(const PakFd&) = delete;
  PakFd& operator=(const PakFd&) = delete;
  int fd = -1;
};
// One read or write, as the system gives it: the count, 0 at the end, or -1.
long long readFd_pak(int fd, void* data, size_t len);
long long writeFd_pak(int fd, const void* data, size_t len);
long long preadFd_pak(int fd, void* data, size_t len, uint64_t offset);
long long pwriteFd_pak(int fd, const void* data, size_t len, uint64_t offset);
// All of len bytes, going on after a short count or an interrupted call.
// The reads stop at the end or on an error and return the count. The writes
// return len, or fewer on an error, with errno set (ENOSPC where the system
// took nothing and named no reason).
size_t readFully_pak(int fd, uint8_t* data, size_t len);
size_t preadFully_pak(int fd, uint64_t offset, uint8_t* data, size_t len);
size_t writeFully_pak(int fd, const void* data, size_t len);
size_t pwriteFully_pak(int fd, const void* data, size_t len, uint64_t offset);
// Sets the file's size; a larger size reads as zeros and takes no disk where
// the file system allows.
int resizeFd_pak(int fd, uint64_t size);
// Whether fd can seek (a file, not a pipe or a terminal).
bool seekableFd_pak(int fd);
// A descriptor of its own for standard input.
int dupStdin_pak();
// Whether fd is a terminal (for progress lines).
bool terminalFd_pak(int fd);

// --- A pipe read by a thread that others may stop ---------------------------

struct PakWaker;
PakWaker* openWaker_pak();
void closeWaker_pak(PakWaker* waker);
// Ends a read waiting in readOrWake_pak.
void wake_pak(PakWaker* waker);
// Reads what fd has, as readFd_pak, or returns -1 once waker is woken.
long long readOrWake_pak(int fd, PakWaker* waker, void* data, size_t len);
// A larger pipe buffer for fd, of up to bytes, as large as the system
// allows a process (Linux: /proc/sys/fs/pipe-max-size); never smaller.
void growPipe_pak(int fd, size_t bytes);

// --- The process ------------------------------------------------------------

// Call first in main: on Windows the arguments become UTF-8 (from the wide
// command line), standard input and output binary, and the console UTF-8,
// so that a program prints the same bytes as on a POSIX system. On POSIX
// SIGXFSZ is ignored: a write past the file size limit fails with EFBIG.
void startProgram_pak(int* argc, char*** argv);
// The CPUs this process may run on (at least 1).
int cpuCount_pak();
// The process's address-space limit in bytes; 0 for none.
uint64_t addressSpaceLimit_pak();
// Threads allocate little: the allocator keeps few arenas.
void fewArenas_pak();
// Blocks of a MiB or more come from the system directly and go back to it
// when freed, not kept in an arena (where the allocator has the choice).
void largeBlocksFromSystem_pak();
unsigned long processId_pak();
// Runs handler on a thread of its own when the user interrupts the process
// (Ctrl-C, SIGINT, SIGTERM, SIGHUP, a console that closes) or another signal
// from its surroundings would end it (SIGPIPE, also where a write to a pipe
// whose reader is gone raises it, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2,
// SIGVTALRM, SIGPROF), then ends the process as the signal would have. A
// signal set to be ignored stays ignored (a write then fails with EPIPE).
// SIGXFSZ is ignored, as by startProgram_pak. Call before any thread starts.
void onInterrupt_pak(void (*handler)());

#endif  // PAK_PLATFORM_H
