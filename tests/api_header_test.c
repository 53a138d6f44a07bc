// SPDX-License-Identifier: MIT
/* The installed headers compiled as C99 (-std=c99 -pedantic -Werror): every
 * declaration of <pak/pak.h> and <pak/format.h> is C, and the records that
 * cross the API are laid out as the C++ library sees them
 * (api_header_test.cpp compares). */
#include <pak/format.h>
#include <pak/pak.h>
#include <pak/pak.h> /* included twice: the guards hold */

#include <stddef.h>

size_t api_header_c_layout(size_t* out);

size_t api_header_c_layout(size_t* out) {
  size_t n = 0;
#include "api_header_layout.inc"
  /* Calls made from C link against the C++ library. */
  pak_extract_options options;
  pak_extract_options_init(&options);
  out[n++] = options.flags == 0 && options.threads == 0 && options.selection == NULL;
  out[n++] = (size_t)PAK_ERR_CHECKSUM;
  return n;
}
