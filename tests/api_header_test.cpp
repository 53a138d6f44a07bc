// SPDX-License-Identifier: MIT
// The installed headers compiled as C++17 (-pedantic -Werror) beside the C99
// translation unit api_header_test.c: the layout of every record that crosses
// the API is the same in both languages.
#include <pak/format.h>
#include <pak/pak.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

extern "C" size_t api_header_c_layout(size_t* out);

static size_t cxxLayout(size_t* out) {
  size_t n = 0;
#include "api_header_layout.inc"
  out[n++] = 1;
  out[n++] = size_t(PAK_ERR_CHECKSUM);
  return n;
}

int main() {
  size_t c[64], cxx[64];
  size_t nc = api_header_c_layout(c), ncxx = cxxLayout(cxx);
  int failures = 0;
  if (nc != ncxx) {
    printf("C gives %zu values, C++ %zu\n", nc, ncxx);
    return 1;
  }
  for (size_t i = 0; i < nc; i++) {
    if (c[i] != cxx[i]) {
      printf("value %zu: C %zu, C++ %zu\n", i, c[i], cxx[i]);
      failures++;
    }
  }
  if (sizeof(PakItem) != PAK_ITEM_SIZE) {
    printf("PakItem takes %zu bytes, not the record's %u\n", sizeof(PakItem), PAK_ITEM_SIZE);
    failures++;
  }
  if (std::strcmp(pak_version(), PROJECT_VERSION) != 0) {
    printf("pak_version() gives %s\n", pak_version());
    failures++;
  }
  printf("%s\n", failures == 0 ? "the headers agree in C and C++" : "the headers differ");
  return failures == 0 ? 0 : 1;
}
