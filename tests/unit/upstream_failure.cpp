// What a failed attempt tells the caller, from the facts it left: the error
// text and kind, and whether the retry rules may try again. No sockets and
// no event loop: the verdict is a function of the facts alone.
#include <gtest/gtest.h>

#include "upstream/exchange.hpp"

using ug::Error;
using ug::ErrKind;
using ug::upstream::FailureClass;
using ug::upstream::FailureFacts;
using ug::upstream::Writing;

namespace {

// The constants differ in kind as well as text: stalled errors are judged apart from other ones,
// so a timeout built with Error::other would take a different row's verdict.
const Error kReset = Error::other("read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer");
const Error kWriteReset = Error::other("write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
const Error kWriteStall = Error::stalled("write tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
const Error kReadStall = Error::stalled("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
const Error kBodyShort = Error::other("http: ContentLength=5 with Body length 2");

// A starting point that each case changes: the head read ended at once, the
// request had gone out, the writing is over.
FailureFacts facts() {
  FailureFacts f;
  f.read_err = Error::eof();
  // No byte of the answer has come. Together with a request that went out, this gives the class
  // first_byte.
  f.answer_untouched = true;
  f.writing = Writing::sent;
  // Shows up in the error text for a head that is too large, "exceeded 1024 bytes".
  f.max_head_bytes = 1024;
  return f;
}

// Several rows set more facts than they need, to pin which one wins. A change in the order of the
// checks inside failure_outcome shows up in those rows.
TEST(FailureOutcome, Table) {
  struct C {
    const char* name;
    // Lambdas without captures convert to this pointer; they can still use the error constants
    // because those live at namespace scope.
    void (*set)(FailureFacts&);
    // May point into the text of a constant above, which outlives the table.
    const char* text;
    ErrKind kind;
    FailureClass cls;
  } cases[] = {
      {"first byte: end of stream", [](FailureFacts&) {}, "EOF", ErrKind::eof, FailureClass::first_byte},
      {"first byte, nothing of the request left",
       [](FailureFacts& f) { f.request_untouched = true; }, "EOF", ErrKind::eof, FailureClass::nothing_written},
      {"first byte: the read's own error", [](FailureFacts& f) { f.read_err = kReset; }, kReset.text.c_str(),
       ErrKind::other, FailureClass::first_byte},
      {"part of the answer in: end of stream is unexpected",
       [](FailureFacts& f) { f.answer_untouched = false; }, "unexpected EOF", ErrKind::other, FailureClass::other},
      {"part of the answer in: the read's own error",
       [](FailureFacts& f) {
         f.answer_untouched = false;
         f.read_err = kReset;
       },
       kReset.text.c_str(), ErrKind::other, FailureClass::other},
      {"cancelled comes first",
       [](FailureFacts& f) {
         // Stalled read, failed write and refused socket are all set as well, and none of them may
         // show in the result.
         f.canceled = true;
         f.read_err = kReadStall;
         f.writing = Writing::failed;
         f.write_err = kWriteReset;
         f.write_refused = true;
       },
       "context canceled", ErrKind::canceled, FailureClass::other},
      {"answer stalled: never retried, even before its first byte",
       [](FailureFacts& f) {
         // Without the stalled read, the other four facts would give nothing_written and the write
         // error, as in the row for the refused first byte.
         f.read_err = kReadStall;
         f.writing = Writing::failed;
         f.write_err = kWriteReset;
         f.write_refused = true;
         f.request_untouched = true;
       },
       "udsgate upstream: timeout awaiting response headers", ErrKind::stalled, FailureClass::other},
      {"request stalled",
       [](FailureFacts& f) {
         // write_refused stays false here. The stalled kind of the write error is enough to
         // decide; the same facts with kWriteReset leave the verdict to the read.
         f.writing = Writing::failed;
         f.write_err = kWriteStall;
       },
       kWriteStall.text.c_str(), ErrKind::stalled, FailureClass::other},
      {"request body failed: its own error, though the socket refused too",
       [](FailureFacts& f) {
         // Even request_untouched does not give nothing_written here, since the failure lies in
         // the body's source and not in the connection.
         f.writing = Writing::body_failed;
         f.write_err = kBodyShort;
         f.write_refused = true;
         f.request_untouched = true;
       },
       kBodyShort.text.c_str(), ErrKind::other, FailureClass::other},
      {"socket refused the first request byte: the write error, retried as unsent",
       [](FailureFacts& f) {
         // Needs failed, write_refused and request_untouched together; the next row drops the last
         // one, which adds a prefix to the text and changes the class to other.
         f.writing = Writing::failed;
         f.write_err = kWriteReset;
         f.write_refused = true;
         f.request_untouched = true;
       },
       kWriteReset.text.c_str(), ErrKind::other, FailureClass::nothing_written},
      {"socket refused after some of the request",
       [](FailureFacts& f) {
         f.writing = Writing::failed;
         f.write_err = kWriteReset;
         f.write_refused = true;
       },
       "udsgate upstream: HTTP/1.x transport connection broken: write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe",
       ErrKind::other, FailureClass::other},
      {"write failed by our own close: the read decides",
       [](FailureFacts& f) {
         // A failed write counts against the connection only when the socket refused it, so the
         // read's EOF stands.
         f.writing = Writing::failed;
         f.write_err = kWriteReset;
       },
       "EOF", ErrKind::eof, FailureClass::first_byte},
      {"refused socket without a failed write: the read decides",
       [](FailureFacts& f) { f.write_refused = true; }, "EOF", ErrKind::eof, FailureClass::first_byte},
      {"writer let go in a body read: the read decides",
       [](FailureFacts& f) {
         // write_refused has no weight unless writing is failed.
         f.writing = Writing::abandoned;
         f.write_refused = true;
       },
       "EOF", ErrKind::eof, FailureClass::first_byte},
      {"head too large",
       [](FailureFacts& f) {
         // The reader's own error, "header line too long", is replaced by the text that names the
         // limit.
         f.answer_untouched = false;
         f.head_too_large = true;
         f.read_err = Error::other("header line too long");
       },
       "udsgate upstream: server response headers exceeded 1024 bytes; aborted", ErrKind::other,
       FailureClass::other},
      {"head too large comes before a first-byte verdict",
       [](FailureFacts& f) { f.head_too_large = true; },
       "udsgate upstream: server response headers exceeded 1024 bytes; aborted", ErrKind::other,
       FailureClass::other},
  };
  for (const C& c : cases) {
    // Built anew for each row, so no fact set by one row reaches the next.
    FailureFacts f = facts();
    c.set(f);
    ug::upstream::Attempt a = ug::upstream::failure_outcome(f);
    EXPECT_EQ(a.err.text, c.text) << c.name;
    EXPECT_EQ(a.err.kind, c.kind) << c.name;
    EXPECT_EQ(a.cls, c.cls) << c.name;
    EXPECT_EQ(a.resp, nullptr) << c.name;
  }
}

}  // namespace
