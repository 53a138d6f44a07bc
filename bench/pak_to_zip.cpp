// SPDX-License-Identifier: MIT
// pak_to_zip ARCHIVE.pak OUT.zip: writes a ZIP of the same tree whose members
// hold the PAK's own raw deflate streams, byte for byte, with the CRC-32 of
// what they inflate to. The benchmark's peers then inflate exactly the bytes
// that pakextract inflates.
//
// Format notes: plain ZIP (no ZIP64), so the archive and every member stay
// under 4 GiB and there are fewer than 65,535 members. Members are marked as
// made on Unix with modes 0644 and 0755, so that every peer sets the same
// permissions. A file item whose stored size is 0 becomes a stored empty
// member.
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <pak/pak.h>

#include "platform.h"

namespace {

void put16(std::string* out, uint32_t v) {
  out->push_back(char(v));
  out->push_back(char(v >> 8));
}

void put32(std::string* out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The CRC-32 of what entry i inflates to, by the library's decision, or -1
// when it does not inflate to exactly its declared size.
long long inflatedCrc(pak_archive* archive, size_t i) {
  pak_reader* reader = nullptr;
  if (pak_reader_open(archive, i, PAK_READ_VERIFY_FIRST, &reader) != PAK_OK) return -1;
  uLong crc = crc32(0, Z_NULL, 0);
  static uint8_t buf[1 << 18];
  int64_t n;
  while ((n = pak_read(reader, buf, sizeof buf)) > 0) crc = crc32(crc, buf, uInt(n));
  bool whole = n == 0 && pak_reader_produced(reader) == pak_entry_at(archive, i)->size;
  pak_reader_close(reader);
  return whole ? (long long)crc : -1;
}

struct Member {
  std::string name;
  uint32_t method, crc, compressed, size, mode, offset;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ARCHIVE.pak OUT.zip\n", argv[0]);
    return 2;
  }
  pak_archive* pak = pak_archive_new();
  if (pak_open_path(pak, argv[1]) != PAK_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], pak_archive_error(pak));
    return 1;
  }
  int fd = openReadPath_pak(argv[1]);
  uint64_t archive_size = pak_archive_size(pak);
  FILE* out = fopen(argv[2], "wb");
  if (out == nullptr || fd < 0) {
    fprintf(stderr, "%s: %s\n", argv[2], strerror(errno));
    return 1;
  }

  // A fixed time stamp, 2024-01-01 00:00, in MS-DOS form.
  const uint32_t kDosTime = 0, kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
  std::vector<Member> members;
  std::set<std::string> dirs;
  uint64_t offset = 0;
  size_t count = 0;
  if (pak_entry_count(pak, &count) != PAK_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], pak_archive_error(pak));
    return 1;
  }
  std::vector<uint8_t> data;
  for (size_t i = 0; i < count; i++) {
    const pak_entry& item = *pak_entry_at(pak, i);
    if (item.stop == PAK_STOP_OUTSIDE) {
      fprintf(stderr, "%s: an item lies outside the top\n", argv[1]);
      return 1;
    }
    if (item.stop == PAK_STOP_NAMES_DIRECTORY) continue;  // no file can be made of it
    Member m{};
    if (item.kind == PAK_ENTRY_DIRECTORY) {
      if (item.path_len == 0 || !dirs.insert(item.path).second) continue;
      m.name = std::string(item.path) + "/";
      m.mode = 040755;
    } else {
      m.name = item.path;
      m.mode = 0100644;
      m.size = item.record.extracted_size;
      m.compressed = item.record.compressed_size;
      if (m.compressed != 0) {
        // The member holds the stored stream itself, all of it in the archive.
        uint64_t at = item.stored_offset;
        data.resize(m.compressed);
        bool whole = at + m.compressed <= archive_size &&
                     preadFully_pak(fd, at, data.data(), m.compressed) == m.compressed;
        long long crc = whole ? inflatedCrc(pak, i) : -1;
        if (crc < 0) {
          fprintf(stderr, "%s: item %s does not inflate\n", argv[1], item.path);
          return 1;
        }
        m.method = 8;
        m.crc = uint32_t(crc);
      } else if (m.size != 0) {
        fprintf(stderr, "%s: item %s has no data\n", argv[1], item.path);
        return 1;
      }
    }
    if (offset > 0xFFFFFFFFu) {
      fprintf(stderr, "%s: too large for a ZIP without ZIP64\n", argv[2]);
      return 1;
    }
    m.offset = uint32_t(offset);
    std::string local;
    put32(&local, 0x04034b50);
    put16(&local, 20);  // version needed: deflate
    put16(&local, 0);   // flags
    put16(&local, m.method);
    put16(&local, kDosTime);
    put16(&local, kDosDate);
    put32(&local, m.crc);
    put32(&local, m.compressed);
    put32(&local, m.size);
    put16(&local, uint32_t(m.name.size()));
    put16(&local, 0);  // extra field length
    local += m.name;
    fwrite(local.data(), 1, local.size(), out);
    if (m.compressed != 0) fwrite(data.data(), 1, m.compressed, out);
    offset += local.size() + m.compressed;
    members.push_back(std::move(m));
  }

  std::string central;
  for (const Member& m : members) {
    put32(&central, 0x02014b50);
    put16(&central, (3 << 8) | 20);  // made on Unix, version 2.0
    put16(&central, 20);
    put16(&central, 0);
    put16(&central, m.method);
    put16(&central, kDosTime);
    put16(&central, kDosDate);
    put32(&central, m.crc);
    put32(&central, m.compressed);
    put32(&central, m.size);
    put16(&central, uint32_t(m.name.size()));
    put16(&central, 0);  // extra field length
    put16(&central, 0);  // comment length
    put16(&central, 0);  // disk number
    put16(&central, 0);  // internal attributes
    put32(&central, m.mode << 16 | (m.mode & 040000 ? 0x10 : 0));
    put32(&central, m.offset);
    central += m.name;
  }
  if (members.size() > 0xFFFF || offset + central.size() > 0xFFFFFFFFu) {
    fprintf(stderr, "%s: too large for a ZIP without ZIP64\n", argv[2]);
    return 1;
  }
  std::string end;
  put32(&end, 0x06054b50);
  put16(&end, 0);
  put16(&end, 0);
  put16(&end, uint32_t(members.size()));
  put16(&end, uint32_t(members.size()));
  put32(&end, uint32_t(central.size()));
  put32(&end, uint32_t(offset));
  put16(&end, 0);  // comment length
  fwrite(central.data(), 1, central.size(), out);
  fwrite(end.data(), 1, end.size(), out);
  pak_archive_free(pak);
  closeFd_pak(fd);
  if (fclose(out) != 0) {
    fprintf(stderr, "%s: write failed\n", argv[2]);
    return 1;
  }
  return 0;
}
