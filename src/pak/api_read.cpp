// SPDX-License-Identifier: MIT
// The C API's calls for readers that take many entries at once (the Python
// module): one call in place of one for each entry.
#include <pak/pak.h>

extern "C" pak_status pak_entries(pak_archive* archive, size_t first, size_t count,
                                  pak_entry* out) {
  size_t total = 0;
  if (pak_status s = pak_entry_count(archive, &total)) return s;
  if (first > total || count > total - first) return PAK_ERR_INVALID;
  for (size_t k = 0; k < count; k++) out[k] = *pak_entry_at(archive, first + k);
  return PAK_OK;
}
