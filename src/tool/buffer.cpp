// The index's buffers, of the sizes the archive declares. calloc gives large
// ones as fresh mappings, so they read as zeros and cost no memory until
// written; size 0 still gives a real buffer.
#include "extract.h"
#include "messages.h"

int allocBufferOrFail(Buffer* buffer, uint32_t size, const char* message) {
  buffer->reset(static_cast<uint8_t*>(calloc(size == 0 ? 1 : size, 1)));
  if (*buffer) return 0;
  writeMessage(message);
  return -1;
}
