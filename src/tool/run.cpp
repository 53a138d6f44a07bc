// SPDX-License-Identifier: MIT
// The run sequence: header, index, and the entries through the library,
// whose outcomes become the report and the messages.

#include <pak/pak.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "extract.h"
#include "messages.h"
#include "platform.h"
#include "threads.h"

namespace {

// Writes the refusal of a path that lies outside the working directory; a
// directory's path is named with "/" at its end.
int refusePath(const char* text, size_t len, bool slash) {
  std::string& out = messageBuffer();
  out += "Refused to write outside the working directory: ";
  appendEscaped(out, text, len);
  if (slash) out += '/';
  out += "\n";
  return -1;
}

// Writes the refusal of a path with a level that Windows cannot hold.
int refuseName(const pak_entry& entry, bool slash) {
  std::string& out = messageBuffer();
  out += "Refused a name Windows cannot hold: ";
  appendEscaped(out, entry.path, entry.path_len);
  if (slash) out += '/';
  out += "\n";
  return -1;
}

// The report and the message of a file entry's outcome; a failure ends the
// run there.
int fileOutcome(const pak_outcome& outcome) {
  const pak_entry& entry = *outcome.entry;
  switch (outcome.status) {
    case PAK_ERR_OUTPUT_MEMORY:
      writeMessage("Failed to allocate extracted_item.\n");
      return -1;
    case PAK_ERR_INPUT_MEMORY:
      writeMessage("Failed to allocate compressed_item.\n");
      return -1;
    default:
      break;
  }
  reportItem(entry);
  switch (outcome.status) {
    case PAK_OK:
      return 0;
    case PAK_ERR_CREATE:
      writeMessage("Failed to open file.\n");
      return -1;
    case PAK_ERR_WRITE:
      writeMessage("Failed to write file.\n");
      return -1;
    case PAK_ERR_OUTSIDE:
      if (entry.stop == PAK_STOP_OUTSIDE)
        return refusePath(entry.stop_text, entry.stop_text_len, false);
      return refusePath(entry.report_path, entry.report_path_len, false);
    case PAK_ERR_NAME:
      return refuseName(entry, false);
    default:  // zlib's state is part of inflating
      writeMessage("Failed to inflate.\n");
      return -1;
  }
}

// A directory that exists already, or cannot be made, is passed over; a file
// inside it then fails to open. Only one that lies outside, or that Windows
// cannot hold, ends the run.
int directoryOutcome(const pak_outcome& outcome) {
  const pak_entry& entry = *outcome.entry;
  if (outcome.status == PAK_ERR_NAME) return refuseName(entry, true);
  if (outcome.status != PAK_ERR_OUTSIDE) return 0;
  if (entry.stop == PAK_STOP_OUTSIDE)
    return refusePath(entry.stop_text, entry.stop_text_len, false);
  return refusePath(entry.path, entry.path_len, true);
}

// What the callbacks saw, for the run's result once the library returns.
struct Printer {
  bool ended = false;          // a message ended the run
  bool out_of_memory = false;  // the output could not grow
};

int printOutcome(void* context, const pak_outcome* outcome) {
  Printer* printer = static_cast<Printer*>(context);
  try {
    int r = outcome->event == PAK_EVENT_DIRECTORY ? directoryOutcome(*outcome)
                                                  : fileOutcome(*outcome);
    if (r != 0) printer->ended = true;
    return r != 0;
  } catch (const std::bad_alloc&) {
    printer->out_of_memory = true;
    return 1;
  }
}

// The two size lines, printed once the header is read and before the index
// is loaded.
void printSizes(void* context, const PakHeader* header) {
  Printer* printer = static_cast<Printer*>(context);
  try {
    std::string& out = messageBuffer();
    out += "EXTRACTED SIZE  : ";
    appendHex32(out, header->extracted_size);
    out += "\nCOMPRESSED SIZE : ";
    appendHex32(out, header->compressed_size);
    out += "\n";
  } catch (const std::bad_alloc&) {
    printer->out_of_memory = true;
  }
}

struct Archive {
  pak_archive* a = pak_archive_new();
  ~Archive() { pak_archive_free(a); }
};

// The name the program was invoked by as its usage line shows it: on
// Windows without the folder ("C:\\tools\\pakextract.exe" gives
// "pakextract.exe"), elsewhere as typed.
const char* programName(const char* invoked) {
#ifdef _WIN32
  const char* name = invoked;
  for (const char* p = invoked; *p != '\0'; p++)
    if (*p == '/' || *p == '\\' || (*p == ':' && p == invoked + 1)) name = p + 1;
  return name;
#else
  return invoked;
#endif
}

// windows_names: -1 leaves the library's default, else 0 or 1.
int runSequence(int argc, char** argv, int windows_names) {
  if (argc < 2) {
    std::string& out = messageBuffer();
    out += "usage : ";
    // The name as invoked is shown as every name is: it cannot act on the
    // terminal. On Windows it is the program's whole path, shown as Windows'
    // own tools show their name: without its folder.
    if (argc >= 1 && argv[0] != nullptr)
      appendEscaped(out, programName(argv[0]), strlen(programName(argv[0])));
    else
      out += "pakextract";
    out += " [PAK file]\n";
    return 0;
  }
  int threads = 0;  // one per CPU
  if (const char* env = getenv("PAKEXTRACT_THREADS")) {
    if (parseThreads_pak(env, &threads) != 0) {
      writeMessage("PAKEXTRACT_THREADS must be a whole number from 1 to 256.\n");
      return -1;
    }
  }

  Archive archive;
  if (archive.a == nullptr) throw std::bad_alloc();
  Printer printer;
  pak_set_threads(archive.a, threads);
  if (windows_names >= 0) pak_set_windows_names(archive.a, windows_names);
  // An archive that cannot be read at an offset (a pipe) is read front to
  // back: items whose data come in index order as the pipe passes, else from
  // a copy of the rest of it.
  pak_set_pipe_mode(archive.a, PAK_PIPE_STREAM);
  pak_set_header_callback(archive.a, printSizes, &printer);

  // The path is opened as given ("-" names a file): a folder opens, and
  // then has no header.
  int fd = openReadPath_pak(argv[1]);
  if (fd < 0) {
    writeMessage("Failed to open PAK file.\n");
    return -1;
  }
  pak_status opened = pak_open_fd(archive.a, fd);
  if (printer.out_of_memory) throw std::bad_alloc();
  switch (opened) {
    case PAK_OK:
      break;
    case PAK_ERR_OPEN:
      writeMessage("Failed to open PAK file.\n");
      return -1;
    case PAK_ERR_SHORT:
    case PAK_ERR_NOT_PAK:
      writeMessage("Failed to readHeader_pak().\n");
      return -1;
    case PAK_ERR_INDEX_MEMORY:
      writeMessage("Failed to allocate extracted_data.\n");
      return -1;
    case PAK_ERR_STORED_MEMORY:
      writeMessage("Failed to allocate compressed_data.\n");
      return -1;
    default:
      writeMessage("Failed to inflate.\n");
      return -1;
  }

  pak_extract_options options;
  pak_extract_options_init(&options);
  options.flags = PAK_EXTRACT_STOP_ON_FAILURE;
  options.on_outcome = printOutcome;
  options.context = &printer;
  pak_status result = pak_extract(archive.a, ".", &options);
  if (printer.out_of_memory) throw std::bad_alloc();
  if (printer.ended) return -1;
  // Failures before any entry; past that, a status the outcomes did not end
  // the run on is a directory passed over.
  switch (result) {
    case PAK_ERR_FOLDER:
      writeMessage("Failed to open file.\n");
      return -1;
    case PAK_ERR_COPY:
      writeMessage("Failed to write file.\n");
      return -1;
    case PAK_ERR_INPUT_MEMORY:
      writeMessage("Failed to allocate compressed_item.\n");
      return -1;
    case PAK_ERR_MEMORY:
      throw std::bad_alloc();
    default:
      return 0;
  }
}

int runCaught(int argc, char** argv, int windows_names) {
  int result;
  try {
    result = runSequence(argc, argv, windows_names);
  } catch (const std::bad_alloc&) {
    // Paths and names live in strings; the archive's own buffers are
    // reported by name where they are allocated. Flushing first leaves the
    // pending text's capacity free for this message.
    flushMessages();
    writeMessage("Failed to allocate memory.\n");
    result = -1;
  }
  flushMessages();
  return result;
}

}  // namespace

int runPakextract(int argc, char** argv) { return runCaught(argc, argv, -1); }

int runPakextract(int argc, char** argv, bool windows_names) {
  return runCaught(argc, argv, windows_names ? 1 : 0);
}
