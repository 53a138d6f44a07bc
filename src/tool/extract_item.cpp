// File item extraction: inflate the item's data in pieces into an unnamed
// file, then report it and give the file its name.
//
// The decision is that of inflating the whole item first: the report comes
// before any message, a stream that fails says "Failed to inflate." even
// where the output could not be opened or written before the bad part was
// reached (the inflation goes on without writing, to decide), and only an
// item that inflates can end with "Failed to open file." or "Failed to write
// file.". An item that fails leaves no file and never touches one that was
// there before, because the file gets its name only when it is complete.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "extract.h"
#include "messages.h"

int startFileWorker(FileWorker* worker, int archive_fd, PakStream* stream, const PakHeader& header,
                    bool report) {
  worker->archive_fd = archive_fd;
  worker->stream = stream;
  worker->header = header;
  worker->out.reset(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
  if (!worker->out) {
    if (report) writeMessage("Failed to allocate extracted_item.\n");
    return -1;
  }
  worker->reader.in.reset(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
  if (!worker->reader.in) {
    worker->out.reset();
    if (report) writeMessage("Failed to allocate compressed_item.\n");
    return -1;
  }
  return 0;
}

namespace {

// Lets a stream drop the item's bytes however producing it ends.
struct StreamItemDone {
  PakStream* stream;
  size_t number;
  ~StreamItemDone() {
    if (stream != nullptr) finishStreamItem_pak(stream, number);
  }
};

}  // namespace

FileOutcome produceFile(FileWorker* worker, const PakPlacedEntry& entry, size_t number,
                        PakOutputFile* out, const std::atomic<bool>* stop) {
  StreamItemDone done{worker->stream, number};
  PakItemReader& reader = worker->reader;
  // Only zlib's own state can fail here: the piece buffers are the worker's.
  if (openItemReader_pak(&reader, worker->archive_fd, worker->header, entry.item) != 0)
    return FILE_NO_MEMORY;
  reader.stream = worker->stream;
  reader.stream_item = number;

  bool writing = !entry.refused && !entry.names_directory;
  FileOutcome output = FILE_READY;  // what the output came to, if the stream is sound
  if (writing && openOutputFile_pak(out, AT_FDCWD, entry.path) != PAK_OUTPUT_OK) {
    output = FILE_OPEN;
    writing = false;
  }
  int state;
  do {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      discardOutputFile_pak(out);
      endInflater_pak(&reader.inflater);
      return FILE_ABANDONED;
    }
    size_t n = 0;
    state = readItemPiece_pak(&reader, worker->out.get(), PAK_PIECE_SIZE, &n);
    if (writing && n > 0 && writeOutputFile_pak(out, worker->out.get(), n) != PAK_OUTPUT_OK) {
      output = FILE_WRITE;
      writing = false;
      discardOutputFile_pak(out);
    }
  } while (state == PAK_ITEM_MORE);

  if (state != PAK_ITEM_DONE) {
    discardOutputFile_pak(out);
    return FILE_INFLATE;
  }
  if (entry.refused) return FILE_REFUSED;
  if (entry.names_directory) return FILE_OPEN;
  // The rest of the declared size is zeros; extending the file writes none.
  if (writing && extendOutputFile_pak(out, entry.item.extracted_size) != PAK_OUTPUT_OK) {
    output = FILE_WRITE;
    discardOutputFile_pak(out);
  }
  return output;
}

FileOutcome nameFile(FileOutcome outcome, PakOutputFile* out) {
  if (outcome != FILE_READY) return outcome;
  switch (commitOutputFile_pak(out, true)) {
    case PAK_OUTPUT_OK:
      return FILE_READY;
    case PAK_OUTPUT_OPEN_FAILED:
      return FILE_OPEN;
    default:
      return FILE_WRITE;
  }
}

int reportFile(const PakPlacedEntry& entry, FileOutcome outcome) {
  reportItem(entry);
  switch (outcome) {
    case FILE_READY:
      return 0;
    case FILE_OPEN:
      writeMessage("Failed to open file.\n");
      return -1;
    case FILE_WRITE:
      writeMessage("Failed to write file.\n");
      return -1;
    case FILE_REFUSED:
      return refusePath(entry.refused_text);
    default:  // zlib's state is part of inflating
      writeMessage("Failed to inflate.\n");
      return -1;
  }
}
