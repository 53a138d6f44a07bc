// The run sequence: header, index, and the entries through the engine, whose
// results become the report and the messages.

#include <cstdlib>
#include <new>
#include <vector>

#include "archive.h"
#include "engine.h"
#include "extract.h"
#include "item_reader.h"
#include "messages.h"
#include "place.h"
#include "platform.h"
#include "stream.h"
#include "threads.h"

namespace {

// Writes the refusal of a path that lies outside the working directory.
int refusePath(const std::string& text) {
  std::string& out = messageBuffer();
  out += "Refused to write outside the working directory: ";
  appendEscaped(out, text);
  out += "\n";
  return -1;
}

// Writes the refusal of a path with a level that Windows cannot hold.
int refuseName(const std::string& path) {
  std::string& out = messageBuffer();
  out += "Refused a name Windows cannot hold: ";
  appendEscaped(out, path);
  out += "\n";
  return -1;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) closeFd_pak(fd);
  }
};

struct OpenArchive {
  PakArchive a;
  ~OpenArchive() { closeArchive_pak(&a); }
};

// The report and the message of each entry, in index order; the first
// failure ends the run there.
class Printer : public PakEngineObserver {
 public:
  int file(const PakPlacedEntry& entry, const PakFileResult& r) override {
    switch (r.outcome) {
      case PAK_FILE_NO_OUTPUT:
        writeMessage("Failed to allocate extracted_item.\n");
        return -1;
      case PAK_FILE_NO_INPUT:
        writeMessage("Failed to allocate compressed_item.\n");
        return -1;
      default:
        break;
    }
    reportItem(entry);
    switch (r.outcome) {
      case PAK_FILE_DONE:
        return 0;
      case PAK_FILE_OPEN:
        writeMessage("Failed to open file.\n");
        return -1;
      case PAK_FILE_WRITE:
        writeMessage("Failed to write file.\n");
        return -1;
      case PAK_FILE_OUTSIDE:
        return refusePath(entry.refused ? entry.refused_text : entry.report_path);
      case PAK_FILE_NAME:
        return refuseName(entry.path);
      default:  // zlib's state is part of inflating
        writeMessage("Failed to inflate.\n");
        return -1;
    }
  }
  // A directory that exists already, or cannot be made, is passed over; a
  // file inside it then fails to open. Only one that lies outside ends the
  // run.
  int directory(const PakPlacedEntry& entry, const PakFileResult& r) override {
    if (r.outcome == PAK_FILE_NAME) return refuseName(entry.path + "/");
    if (r.outcome != PAK_FILE_OUTSIDE) return 0;
    return refusePath(entry.refused ? entry.refused_text : entry.path + "/");
  }
};

// What the run is asked for besides the archive.
struct Settings {
  int threads = 1;
  bool windows_names = false;
};

int extractEntries(const PakSource& source, const uint8_t* index, uint32_t size,
                   const Settings& settings) {
  PakEngineOptions options;
  options.threads = settings.threads;
  options.windows_names = settings.windows_names;
  Printer printer;
  // Everything is made below one descriptor of the working directory.
  Fd root{dupDir_pak(PAK_CWD)};
  if (root.fd < 0) {
    writeMessage("Failed to open file.\n");
    return -1;
  }
  return extractIndex_pak(source, index, size, root.fd, options, &printer);
}

// The archive from a pipe, which stands behind its index now. Items whose
// data come in index order are read as the pipe passes; otherwise the rest
// of the pipe is spilled into an unnamed file in TMPDIR and read from there.
int extractStream(const uint8_t* index, uint32_t size, int fd, const PakHeader& header,
                  const Settings& settings) {
  std::vector<PakRange> ranges;
  PakPlacer placer;
  startPlacing_pak(&placer, index, size);
  PakPlacedEntry entry;
  while (placeNext_pak(&placer, &entry) == 1) {
    if (entry.directory) continue;
    PakRange r;
    r.offset = itemOffset_pak(header, entry.item);
    r.size = entry.item.compressed_size;
    ranges.push_back(r);
  }
  uint64_t at = uint64_t(PAK_HEADER_SIZE) + header.compressed_size;
  PakSource source;
  source.header = header;
  if (rangesStream_pak(ranges)) {
    source.stream = openStream_pak(fd, at, ranges);
    if (source.stream == nullptr) {
      writeMessage("Failed to allocate compressed_item.\n");
      return -1;
    }
    int result = extractEntries(source, index, size, settings);
    closeStream_pak(source.stream);
    return result;
  }
  Fd spill{spillStream_pak(fd, at, "")};
  if (spill.fd < 0) {
    writeMessage("Failed to write file.\n");
    return -1;
  }
  source.fd = spill.fd;
  return extractEntries(source, index, size, settings);
}

int runSequence(int argc, char** argv, bool windows_names) {
  if (argc < 2) {
    std::string& out = messageBuffer();
    out += "usage : ";
    out += argc >= 1 && argv[0] != nullptr ? argv[0] : "pakextract";
    out += " [PAK file]\n";
    return 0;
  }
  Settings settings;
  settings.windows_names = windows_names;
  settings.threads = defaultThreads_pak();
  if (const char* env = getenv("PAKEXTRACT_THREADS")) {
    if (parseThreads_pak(env, &settings.threads) != 0) {
      writeMessage("PAKEXTRACT_THREADS must be a whole number from 1 to 256.\n");
      return -1;
    }
  }

  int fd = openReadPath_pak(argv[1]);
  if (fd < 0) {
    writeMessage("Failed to open PAK file.\n");
    return -1;
  }
  // An archive that cannot be read at an offset (a pipe) is read front to
  // back; the header is reported before the index is loaded.
  PakLoadOptions load;
  load.copy_pipe = false;
  load.header_read = [](const PakHeader& header) {
    std::string& out = messageBuffer();
    out += "EXTRACTED SIZE  : ";
    appendHex32(out, header.extracted_size);
    out += "\nCOMPRESSED SIZE : ";
    appendHex32(out, header.compressed_size);
    out += "\n";
  };
  OpenArchive archive;
  PakError error;
  if (loadArchive_pak(fd, load, &archive.a, &error) != 0) {
    if (error.code == PAK_ER_SHORT || error.code == PAK_ER_NOT_PAK)
      writeMessage("Failed to readHeader_pak().\n");
    else if (error.code == PAK_ER_MEMORY)
      writeMessage("Failed to allocate extracted_data.\n");
    else if (error.code == PAK_ER_STORED_MEMORY)
      writeMessage("Failed to allocate compressed_data.\n");
    else
      writeMessage("Failed to inflate.\n");
    return -1;
  }
  const PakArchive& a = archive.a;
  if (!a.seekable) return extractStream(a.index, a.index_size, a.fd, a.header, settings);
  PakSource source;
  source.fd = a.fd;
  source.header = a.header;
  return extractEntries(source, a.index, a.index_size, settings);
}

}  // namespace

int runPakextract(int argc, char** argv, bool windows_names) {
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
