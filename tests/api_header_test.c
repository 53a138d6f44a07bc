/* The installed headers compiled as C99 (-std=c99 -pedantic -Werror): every
 * declaration of <pak/pak.h> and <pak/format.h> is C, and the records that
 * cross the API are laid out as the C++ library sees them
 * (api_header_test.cpp compares). */
#include <pak/format.h>
#include <pak/pak.h>
#include <pak/pak.h> /* included twice: the guards hold */

#include <stddef.h>

size_t api_header_c_layout(size_t* out);

#define FIELD(type, field) out[n++] = offsetof(type, field)

size_t api_header_c_layout(size_t* out) {
  size_t n = 0;
  out[n++] = sizeof(PakHeader);
  out[n++] = sizeof(PakItem);
  out[n++] = sizeof(pak_status);
  out[n++] = sizeof(pak_entry);
  FIELD(pak_entry, kind);
  FIELD(pak_entry, path);
  FIELD(pak_entry, record);
  FIELD(pak_entry, size);
  FIELD(pak_entry, stop);
  FIELD(pak_entry, verdict);
  FIELD(pak_entry, file);
  FIELD(pak_entry, mtime_nsec);
  out[n++] = sizeof(pak_outcome);
  FIELD(pak_outcome, entry);
  FIELD(pak_outcome, kept);
  FIELD(pak_outcome, produced);
  out[n++] = sizeof(pak_extract_options);
  FIELD(pak_extract_options, selection);
  FIELD(pak_extract_options, on_outcome);
  FIELD(pak_extract_options, context);
  /* Calls made from C link against the C++ library. */
  pak_extract_options options;
  pak_extract_options_init(&options);
  out[n++] = options.flags == 0 && options.threads == 0 && options.selection == NULL;
  out[n++] = (size_t)PAK_ERR_CHECKSUM;
  return n;
}
