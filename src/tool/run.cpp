// The run sequence: header, index, walk.
#include <new>

#include "extract.h"
#include "messages.h"

namespace {

struct CloseFile {
  void operator()(FILE* f) const { fclose(f); }
};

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
  readArchive(fileno(archive.get()), PAK_HEADER_SIZE, compressed_data.get(),
              header.compressed_size);
  if (header.compressed_size != 0 &&
      inflate_pak(compressed_data.get(), header.compressed_size, extracted_data.get(),
                  header.extracted_size) != 0) {
    writeMessage("Failed to inflate.\n");
    return -1;
  }
  return walkIndex(extracted_data.get(), header.extracted_size, fileno(archive.get()), header);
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
