// The run sequence: header, index, walk.
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "extract.h"
#include "messages.h"

namespace {

struct CloseFile {
  void operator()(FILE* f) const { fclose(f); }
};

struct CloseFd {
  int fd;
  ~CloseFd() {
    if (fd >= 0) close(fd);
  }
};

// The archive from a pipe, which stands behind its index now. Items whose
// data come in index order are read as the pipe passes; otherwise the rest
// of the pipe is spilled into an unnamed file in TMPDIR and read from there.
int walkStream(const uint8_t* index, uint32_t plen, int fd, const PakHeader& header) {
  std::vector<PakRange> ranges;
  PakPlacer placer;
  startPlacing_pak(&placer, index, plen);
  PakPlacedEntry entry;
  while (placeNext_pak(&placer, &entry) == 1) {
    if (entry.directory) continue;
    PakRange r;
    r.offset = itemOffset_pak(header, entry.item);
    r.size = entry.item.compressed_size;
    ranges.push_back(r);
  }
  uint64_t at = uint64_t(PAK_HEADER_SIZE) + header.compressed_size;
  if (rangesStream_pak(ranges)) {
    PakStream* stream = openStream_pak(fd, at, ranges);
    if (stream == nullptr) {
      writeMessage("Failed to allocate compressed_item.\n");
      return -1;
    }
    int result = walkIndex(index, plen, -1, stream, header);
    closeStream_pak(stream);
    return result;
  }
  const char* dir = getenv("TMPDIR");
  CloseFd spill{spillStream_pak(fd, at, dir != nullptr && *dir != '\0' ? dir : "/tmp")};
  if (spill.fd < 0) {
    writeMessage("Failed to write file.\n");
    return -1;
  }
  return walkIndex(index, plen, spill.fd, nullptr, header);
}

int runSequence(int argc, char** argv) {
  if (argc < 2) {
    std::string& out = messageBuffer();
    out += "usage : ";
    out += argc >= 1 && argv[0] != nullptr ? argv[0] : "pakextract";
    out += " [PAK file]\n";
    return 0;
  }

  std::unique_ptr<FILE, CloseFile> archive(fopen(argv[1], "rb"));
  if (!archive) {
    writeMessage("Failed to open PAK file.\n");
    return -1;
  }
  // An archive that cannot be read at an offset (a pipe) is read front to
  // back: unbuffered, so that the header takes its 40 bytes and no more.
  int fd = fileno(archive.get());
  bool seekable = seekable_pak(fd);
  if (!seekable) setvbuf(archive.get(), nullptr, _IONBF, 0);
  PakHeader header;
  if (readHeader_pak(archive.get(), &header) != 0) {
    writeMessage("Failed to readHeader_pak().\n");
    return -1;
  }
  std::string& out = messageBuffer();
  out += "EXTRACTED SIZE  : ";
  appendHex32(out, header.extracted_size);
  out += "\nCOMPRESSED SIZE : ";
  appendHex32(out, header.compressed_size);
  out += "\n";

  Buffer extracted_data;
  if (allocBufferOrFail(&extracted_data, header.extracted_size,
                        "Failed to allocate extracted_data.\n") != 0)
    return -1;
  Buffer compressed_data;
  if (allocBufferOrFail(&compressed_data, header.compressed_size,
                        "Failed to allocate compressed_data.\n") != 0)
    return -1;

  // A short read is not an error here: the unread bytes stay zero and the
  // inflation below decides.
  if (seekable)
    preadFully_pak(fd, PAK_HEADER_SIZE, compressed_data.get(), header.compressed_size);
  else
    readFully_pak(fd, compressed_data.get(), header.compressed_size);
  if (header.compressed_size != 0 &&
      inflate_pak(compressed_data.get(), header.compressed_size, extracted_data.get(),
                  header.extracted_size) != 0) {
    writeMessage("Failed to inflate.\n");
    return -1;
  }
  compressed_data.reset();
  if (seekable) return walkIndex(extracted_data.get(), header.extracted_size, fd, nullptr, header);
  return walkStream(extracted_data.get(), header.extracted_size, fd, header);
}

}  // namespace

int runExtract(int argc, char** argv) {
  int result;
  try {
    result = runSequence(argc, argv);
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
