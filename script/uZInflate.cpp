/*
 * Inflates one zlib stream into a string through a 64 KiB buffer, checking the size before each
 * append so that body never grows past the limit.
 */
#include "uZInflate.h"

#include <zlib.h>

TInflateResult InflateBounded(std::string_view packed, size_t limit, std::string& body, size_t* trailing) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return TInflateResult::Damaged;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  char buf[65536];
  int r = Z_OK;
  TInflateResult result = TInflateResult::Damaged;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;
    const size_t got = sizeof buf - z.avail_out;
    // The limit also counts what body held before the call; a chunk that would pass it is dropped
    // whole.
    if (body.size() + got > limit) {
      result = TInflateResult::TooBig;
      break;
    }
    body.append(buf, got);
    if (r == Z_STREAM_END) result = TInflateResult::Ok;
    // Without this, a cut-off stream would loop forever, since inflate keeps returning Z_OK with
    // nothing to do; the result stays Damaged.
    if (r == Z_OK && got == 0 && z.avail_in == 0) break;  // the stream stops short
  }
  if (trailing) *trailing = z.avail_in;
  inflateEnd(&z);
  return result;
}
