/*
 * Decodes a gzip body as a state machine that read() drives through header, data and trailer until
 * it has bytes, an end or an error to report. The parsers take bytes from in_ between in_pos_ and
 * in_len_ and keep partial progress in members, so the input may break at any byte. refill()
 * overwrites in_ and so runs only once it is used up. After a good trailer the machine expects
 * another header, and only there, before its first byte, may the compressed body end cleanly.
 */
#include "upstream/gzip_body.hpp"

#include <cstring>
#include <string>

namespace ug::upstream {

namespace {
constexpr std::size_t kInSize = 4096;
// Longest file name or comment accepted in a member header.
constexpr std::size_t kMaxHeaderString = 512;
constexpr unsigned char kFText = 1, kFHcrc = 2, kFExtra = 4, kFName = 8, kFComment = 16;

// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches a signed
// int's sign bit. Bytes 01 02 00 00 give 513.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
}  // namespace

GzipReader::GzipReader(std::unique_ptr<Reader> compressed, std::function<awaitable<void>()> on_end)
    : src_(std::move(compressed)), on_end_(std::move(on_end)), in_(new unsigned char[kInSize]) {
  (void)kFText;
  // Negative window bits select raw deflate, since header and trailer are parsed here. If this
  // fails, read() reports it and the destructor skips inflateEnd.
  if (inflateInit2(&z_, -MAX_WBITS) == Z_OK) z_ready_ = true;
}

GzipReader::~GzipReader() {
  if (z_ready_) inflateEnd(&z_);
}

// An earlier error is kept, and a body already done goes on reporting its end.
void GzipReader::close() {
  if (src_) src_->close();
  if (state_ != State::done) {
    state_ = State::failed;
    if (!err_) err_ = Error::other("http: read on closed response body");
  }
}

awaitable<Error> GzipReader::refill() {
  ReadResult r = co_await src_->read(std::span<char>(reinterpret_cast<char*>(in_.get()), kInSize));
  in_pos_ = 0;
  in_len_ = r.n;
  // The end may arrive together with bytes, so it is only remembered here and acted on once in_ is
  // used up.
  if (r.end) src_end_ = true;
  co_return r.err;
}

bool GzipReader::parse_header(Error& err) {
  // Falls through the flags in the order the optional fields are laid out. With flags 10 (name and
  // header checksum) the parts run fixed, name, hcrc, done.
  auto next_part = [this](Part from) {
    unsigned char flg = fixed_[3];
    switch (from) {
      case Part::fixed:
        if (flg & kFExtra) return Part::xlen;
        [[fallthrough]];
      case Part::xlen:
      case Part::extra:
        if (flg & kFName) return Part::name;
        [[fallthrough]];
      case Part::name:
        if (flg & kFComment) return Part::comment;
        [[fallthrough]];
      case Part::comment:
        if (flg & kFHcrc) return Part::hcrc;
        [[fallthrough]];
      default:
        return Part::done;
    }
  };
  auto invalid = [&err] {
    err = Error::other("gzip: invalid header");
    return false;
  };
  while (part_ != Part::done && in_pos_ < in_len_) {
    unsigned char b = in_[in_pos_++];
    ++header_bytes_;
    // The header checksum covers every header byte before its own two.
    if (part_ != Part::hcrc) header_crc_ = crc32(header_crc_, &b, 1);
    switch (part_) {
      case Part::fixed:
        fixed_[got_++] = b;
        if (got_ == 10) {
          got_ = 0;
          if (fixed_[0] != 0x1f || fixed_[1] != 0x8b || fixed_[2] != 8 || (fixed_[3] & 0xe0)) return invalid();
          part_ = next_part(Part::fixed);
        }
        break;
      case Part::xlen:
        two_[got_++] = b;
        if (got_ == 2) {
          got_ = 0;
          extra_left_ = std::uint32_t(two_[0]) | std::uint32_t(two_[1]) << 8;
          // A zero length must skip the extra part, where the decrement would wrap around.
          part_ = extra_left_ ? Part::extra : next_part(Part::extra);
        }
        break;
      case Part::extra:
        if (--extra_left_ == 0) part_ = next_part(Part::extra);
        break;
      case Part::name:
      case Part::comment:
        // The terminator is not counted: 512 bytes pass, the 513th is refused.
        if (b == 0) {
          got_ = 0;
          part_ = next_part(part_);
        } else if (++got_ > kMaxHeaderString) {
          return invalid();
        }
        break;
      case Part::hcrc:
        two_[got_++] = b;
        if (got_ == 2) {
          got_ = 0;
          std::uint32_t want = std::uint32_t(two_[0]) | std::uint32_t(two_[1]) << 8;
          if ((header_crc_ & 0xffff) != want) return invalid();
          part_ = Part::done;
        }
        break;
      case Part::done:
        break;
    }
  }
  return part_ == Part::done;
}

// False with `err` unset means the input ran out and more is needed. size_ wraps at 32 bits, as
// the stored length does.
bool GzipReader::parse_trailer(Error& err) {
  while (trailer_got_ < 8 && in_pos_ < in_len_) trailer_[trailer_got_++] = in_[in_pos_++];
  if (trailer_got_ < 8) return false;
  if (le32(trailer_) != static_cast<std::uint32_t>(crc_) || le32(trailer_ + 4) != size_) {
    err = Error::other("gzip: invalid checksum");
    return false;
  }
  return true;
}

std::size_t GzipReader::inflate_some(std::span<char> buf, Error& err) {
  z_.next_in = in_.get() + in_pos_;
  z_.avail_in = static_cast<uInt>(in_len_ - in_pos_);
  z_.next_out = reinterpret_cast<Bytef*>(buf.data());
  z_.avail_out = static_cast<uInt>(buf.size());
  int ret = inflate(&z_, Z_NO_FLUSH);
  // Input that inflate left over belongs to the trailer or the next member: with 4096 bytes held
  // and 8 unused, in_pos_ becomes 4088.
  in_pos_ = in_len_ - z_.avail_in;
  std::size_t produced = buf.size() - z_.avail_out;
  if (produced) {
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(produced));
    size_ += static_cast<std::uint32_t>(produced);
  }
  if (ret == Z_STREAM_END) {
    state_ = State::trailer;
    trailer_got_ = 0;
  } else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
    // The offset counts from the start of this member's deflate data, because inflateReset clears
    // total_in. Z_BUF_ERROR is not a failure: it only means no progress without more input.
    err = Error::other("flate: corrupt input before offset " + std::to_string(z_.total_in));
  } else if (ret == Z_MEM_ERROR) {
    err = Error::other("gzip: out of memory");
  }
  return produced;
}

awaitable<ReadResult> GzipReader::read(std::span<char> buf) {
  if (state_ == State::failed) co_return ReadResult{0, false, err_};
  if (state_ == State::done) co_return ReadResult{0, true, {}};
  // Without this, inflate would have no room to write and the loop below could spin.
  if (buf.empty()) co_return ReadResult{};
  auto fail = [this](Error e) {
    state_ = State::failed;
    err_ = std::move(e);
    src_->close();
    return ReadResult{0, false, err_};
  };
  if (!z_ready_) co_return fail(Error::other("gzip: out of memory"));
  while (true) {
    switch (state_) {
      case State::header: {
        if (in_pos_ == in_len_) {
          if (src_end_) {
            // Between members the compressed body may end; inside a header
            // it may not.
            if (header_bytes_ == 0) {
              // Set before the wait, so a close() during on_end_ does not turn the clean end into
              // a failure.
              state_ = State::done;
              if (on_end_) co_await on_end_();
              co_return ReadResult{0, true, {}};
            }
            co_return fail(Error::other("unexpected EOF"));
          }
          if (Error e = co_await refill()) co_return fail(std::move(e));
          continue;
        }
        Error err;
        if (parse_header(err)) {
          state_ = State::data;
          inflateReset(&z_);
          crc_ = crc32(0, nullptr, 0);
          size_ = 0;
        } else if (err) {
          co_return fail(std::move(err));
        }
        continue;
      }
      case State::data: {
        Error err;
        const std::size_t produced = inflate_some(buf, err);
        if (err) co_return fail(std::move(err));
        // A member's last bytes go out before its trailer is checked, so a bad checksum surfaces
        // only on a later read.
        if (produced) co_return ReadResult{produced, false, {}};
        if (state_ == State::data && in_pos_ == in_len_) {
          if (src_end_) co_return fail(Error::other("unexpected EOF"));
          if (Error e = co_await refill()) co_return fail(std::move(e));
        }
        continue;
      }
      case State::trailer: {
        Error err;
        if (parse_trailer(err)) {
          state_ = State::header;
          // part_ still stands at done; left so, parse_header would accept the next member without
          // reading a byte. Anything following a member, padding included, must parse as a header.
          part_ = Part::fixed;
          got_ = 0;
          header_bytes_ = 0;
          header_crc_ = crc32(0, nullptr, 0);
          continue;
        }
        if (err) co_return fail(std::move(err));
        if (src_end_) co_return fail(Error::other("unexpected EOF"));
        if (Error e = co_await refill()) co_return fail(std::move(e));
        continue;
      }
      case State::done:
        co_return ReadResult{0, true, {}};
      case State::failed:
        co_return ReadResult{0, false, err_};
    }
  }
}

}  // namespace ug::upstream
