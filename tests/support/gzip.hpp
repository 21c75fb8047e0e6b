#pragma once
// One gzip member of some bytes, as an upstream would send it (zlib). Shared
// by the C++ tests of the gzip decoder, the upstream client and the
// forwarder; uses nothing of udsgate.
#include <string>
#include <string_view>

#include <zlib.h>

namespace testsupport {

inline std::string gzip(std::string_view data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace testsupport
