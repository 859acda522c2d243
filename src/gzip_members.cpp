#include "gzip_members.h"

#include <libdeflate.h>

#include <new>

namespace {

// What libdeflate's compressor at kGzipLevel allocates for its state (its
// hash tables and its block's symbols: 200 KiB in libdeflate 1.14), with
// room for other versions, for the budget.
constexpr uint64_t kCompressorBytes = uint64_t{512} << 10;

}  // namespace

void gzip_compressor_release::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

size_t gzip_member_bound(size_t text_bytes) {
  // The bound libdeflate gives does not depend on the compressor.
  return libdeflate_gzip_compress_bound(nullptr, text_bytes);
}

uint64_t gzip_packer_bytes(size_t most_text) {
  return kCompressorBytes + gzip_member_bound(most_text);
}

bool make_gzip_packer(gzip_packer& p, size_t most_text) {
  p = gzip_packer{};
  p.compressor.reset(libdeflate_alloc_compressor(kGzipLevel));
  if (p.compressor == nullptr) return false;
  p.room = gzip_member_bound(most_text);
  p.member.reset(new (std::nothrow) char[p.room]);
  if (p.member == nullptr) {
    p = gzip_packer{};
    return false;
  }
  return true;
}

size_t pack_gzip_member(gzip_packer& p, const char* text, size_t size) {
  // The room is the bound for the text: the member always fits.
  return libdeflate_gzip_compress(p.compressor.get(), text, size,
                                  p.member.get(), p.room);
}

uint64_t least_gzip_bytes(uint64_t text_bytes) {
  return kLeastGzipMember + text_bytes / kMostDeflateRatio;
}
