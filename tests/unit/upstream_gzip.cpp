// The gzip body decoder over an in-memory compressed body.
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/loop.hpp"

#include "support/gzip.hpp"
#include "upstream/gzip_body.hpp"

namespace {

using testsupport::gzip;

// Hands out the bytes in pieces of `step`, reporting the end with the last.
class MemBody final : public ug::Reader {
 public:
  // step must be at least 1: with 0 a read of a non-empty body would give no bytes and no end,
  // again and again.
  MemBody(std::string b, std::size_t step) : b_(std::move(b)), step_(step) {}
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    // The last term bounds n, so off_ cannot pass the size and the subtraction cannot wrap.
    std::size_t n = std::min({buf.size(), step_, b_.size() - off_});
    std::copy_n(b_.data() + off_, n, buf.data());
    off_ += n;
    // The end arrives in the same result as the last bytes, so a decoder that looks at the end
    // first would lose them. An empty body gives 0 bytes and the end at once.
    co_return ug::ReadResult{n, off_ == b_.size(), {}};
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::string b_;
  std::size_t step_, off_ = 0;
};

struct Decoded {
  std::string out;
  std::string err;
};

Decoded decode(std::string compressed, std::size_t step = 4096, std::size_t out_step = 1000) {
  ug::Loop io;
  Decoded d;
  bool done = false;
  // The coroutine refers to decode's locals, and decode waits in run_until until done is set or
  // five seconds have passed.
  ug::spawn_call(
      io,
      [&]() -> ug::awaitable<void> {
        ug::upstream::GzipReader g(std::make_unique<MemBody>(std::move(compressed), step));
        std::vector<char> buf(out_step);
        // Bounds the loop should the reader return neither bytes, end nor error.
        for (int guard = 0; guard < 100000; ++guard) {
          auto r = co_await g.read(buf);
          // Appended before the error is looked at, because a result may carry both.
          d.out.append(buf.data(), r.n);
          if (r.err) {
            d.err = r.err.text;
            break;
          }
          if (r.end) break;
        }
        done = true;
      });
  io.run_until([&] { return done; }, std::chrono::seconds(5));
  return d;
}

TEST(Gzip, DecodesMembersInTurnWhateverThePieces) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string two = gzip(text) + gzip("second member");
  // Pieces of 1 cut the headers, the data and the trailers at every byte, and pieces of 4096 can
  // hold the end of one member and the start of the next.
  for (std::size_t step : {1u, 7u, 4096u}) {
    auto d = decode(two, step);
    EXPECT_EQ(d.err, "") << step;
    EXPECT_EQ(d.out, text + "second member") << step;
  }
}

TEST(Gzip, HeaderWithNameCommentExtraAndCrc) {
  // FEXTRA | FNAME | FCOMMENT | FHCRC, built by hand around raw deflate data.
  std::string member = gzip("payload");
  // The plain header is 10 bytes, so this leaves the deflate data and the trailer.
  std::string body = member.substr(10);
  // Flags 0x1e are 0x02 + 0x04 + 0x08 + 0x10, the four optional parts. The explicit length keeps
  // the zero bytes in the string.
  std::string hdr = std::string("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);
  hdr += std::string("\x02\0ab", 4);
  hdr += std::string("name\0", 5);
  hdr += std::string("comment\0", 8);
  // The header checksum is the low 16 bits of the CRC-32 over the header bytes so far, stored low
  // byte first, so it must be taken before those two are added.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(hdr.data()), static_cast<uInt>(hdr.size()));
  hdr.push_back(static_cast<char>(crc & 0xff));
  hdr.push_back(static_cast<char>((crc >> 8) & 0xff));
  EXPECT_EQ(decode(hdr + body, 3).out, "payload");
  hdr[hdr.size() - 1] ^= 1;
  EXPECT_EQ(decode(hdr + body).err, "gzip: invalid header");
}

TEST(Gzip, ErrorTexts) {
  std::string good = gzip(std::string(10000, 'a') + "tail");
  std::string bad_magic = good;
  bad_magic[0] = 'x';
  std::string bad_crc = good;
  // The trailer is 8 bytes, checksum then length, 4 each: size - 6 falls in the checksum and size
  // - 2 in the length.
  bad_crc[good.size() - 6] ^= 0x55;
  std::string bad_len = good;
  bad_len[good.size() - 2] ^= 0x01;
  // A stored-block deflate stream with an invalid block type (3).
  std::string corrupt = good.substr(0, 10) + std::string("\x07\x00\x00", 3);
  struct C {
    const char* name;
    std::string data;
    std::string err;
  } cases[] = {
      {"bad magic", bad_magic, "gzip: invalid header"},
      {"checksum", bad_crc, "gzip: invalid checksum"},
      {"length", bad_len, "gzip: invalid checksum"},
      {"corrupt data", corrupt, "flate: corrupt input before offset 1"},
      {"cut inside the data", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"cut inside the trailer", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"cut inside the header", good.substr(0, 5), "unexpected EOF"},
      {"garbage after a member", good + "x", "unexpected EOF"},
      {"second header bad", good + std::string(12, 'z'), "gzip: invalid header"},
  };
  for (auto& c : cases) EXPECT_EQ(decode(c.data).err, c.err) << c.name;
}

// An end before a member's first byte is a proper end, while five bytes of a header are an
// unexpected one.
TEST(Gzip, EmptyBodyIsEmpty) {
  auto d = decode("");
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.out, "");
}

}  // namespace
