// Fuzz target: content sniffing of an answer body. Any bytes give one of
// the known types, only the first 512 bytes count, and the answer is the
// same whatever follows them.
#include <cstdint>
#include <string_view>

#include "front/sniff.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string_view type = ug::front::sniff_content_type(body);
  UGFUZZ_CHECK(!type.empty());
  for (unsigned char c : type) UGFUZZ_CHECK(c >= 0x20 && c < 0x7f, type);
  UGFUZZ_CHECK(type.find('/') != std::string_view::npos, type);

  std::string_view head = body.substr(0, ug::front::kSniffLen);
  UGFUZZ_CHECK(ug::front::sniff_content_type(head) == type, "bytes after the first 512 changed the type");
  return 0;
}
