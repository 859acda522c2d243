// Gzip members: a block of CSV text deflated into one gzip member.
//
// A .csv.gz is the CSV's blocks, each compressed on its own as a complete
// gzip member (header, deflate stream, CRC-32 and length), laid end to end
// in the CSV's order. gzip, zcat, zlib and the readers built on them
// (numpy, pandas, R's gzfile) read such a file as one stream whose text is
// the members' texts end to end. Each member needs nothing of the others,
// so that several threads may each compress blocks of their own.
//
// libdeflate at its fastest level: on 1 MiB blocks of CSV text it
// compresses about 2.5 times as fast as zlib at its own, and smaller
// (docs/performance.md).

#ifndef TRCVERT_GZIP_MEMBERS_H_
#define TRCVERT_GZIP_MEMBERS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

struct libdeflate_compressor;

// The level the members are compressed at: libdeflate's fastest.
constexpr int kGzipLevel = 1;

// A gzip member is at least its 10-byte header, the 2 bytes of an empty
// deflate stream, its CRC-32 and its length.
constexpr uint64_t kLeastGzipMember = 20;

// Deflate's best: a run of repeated text takes at least two bits (a length
// and a distance) for each 258 bytes, about 1/1032 of the text.
constexpr uint64_t kMostDeflateRatio = 1032;

struct gzip_compressor_release {
  void operator()(libdeflate_compressor* c) const;
};

// What one thread compresses with: the compressor, and the room for one
// member of a block of up to `most_text` bytes.
struct gzip_packer {
  std::unique_ptr<libdeflate_compressor, gzip_compressor_release> compressor;
  std::unique_ptr<char[]> member;
  size_t room = 0;
};

// The bytes a member of `text_bytes` of text may take at most.
size_t gzip_member_bound(size_t text_bytes);

// The memory a packer for blocks of `most_text` takes, as the budget
// counts it: its compressor's state and its member's room.
uint64_t gzip_packer_bytes(size_t most_text);

// Makes a packer for blocks of up to `most_text` bytes; false, and nothing
// held, when its memory cannot be had.
bool make_gzip_packer(gzip_packer& p, size_t most_text);

// Deflates `size` bytes of text (at most the packer's `most_text`) into
// one gzip member at p.member; returns the member's size, never 0 (the
// room is libdeflate's bound), and 0 only where the library failed.
size_t pack_gzip_member(gzip_packer& p, const char* text, size_t size);

// The least a gzip file of the text of `text_bytes` bytes can take: one
// member, and deflate's best ratio.
uint64_t least_gzip_bytes(uint64_t text_bytes);

#endif  // TRCVERT_GZIP_MEMBERS_H_
