#pragma once
// Reading a block of header lines: the fields of a request or answer head
// after its first line, and the trailer section of a chunked body; from a
// buffered reader, or from bytes held in memory that the head scanner has
// settled. Part of http/: uses core's reader and errors, the header map and
// the head scanner; the request parser, the answer reader and the chunked
// decoder use it.
//
// Lines end with LF (one CR before it is dropped; a second one stays in the
// value, so CR CR LF does not read as a line end) and may be longer than the
// read buffer; the caller bounds the bytes a block may cost by setting an
// allowance on the BufferedReader (then an exhausted allowance reads as
// "unexpected EOF" and the caller checks allowance_used_up()).
#include <string_view>

#include "core/buffered_reader.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "http/head_scanner.hpp"
#include "http/header_map.hpp"

namespace ug::http {

// Reads header lines up to and including the empty line that ends the
// block, adding every field to `out`:
//  - the name is the text before the first colon, canonical; a line whose
//    name is empty is skipped; a CR that begins a line stays in the name
//    (which then is no token), so "\rContent-Length: 5" is never read as
//    Content-Length;
//  - the value is the rest, trimmed of blanks and tabs; a following line that
//    begins with a blank or a tab continues it, joined with one blank;
//  - repeated names collect several values in order.
// Errors:
//  - "malformed MIME header initial line: " + the line, when the first line
//    begins with a blank or a tab;
//  - "malformed MIME header: missing colon: " + the line quoted (%q);
//  - "unexpected EOF" when the stream ends inside the block (also right at
//    its start);
//  - any other error of the source as it is (a time-out stays a time-out).
awaitable<Error> read_header_block(BufferedReader& in, HeaderMap& out);

// The same over bytes in memory, once `scan` has settled them: `head` holds
// the head from its first byte (the block begins at scan.start_line_end()),
// and `r` is what the scanner said of it. Adds the fields of a complete
// block, or those in front of the line at fault and returns its error, with
// the texts above; a head still unsettled (more) is one whose stream ended:
// "unexpected EOF".
Error add_scanned_block(std::string_view head, const HeadScanner& scan, HeadScanner::Result r, HeaderMap& out);

// A header block wholly in memory: scans it and adds its fields, as
// read_header_block would over a stream of just these bytes. `used` (when
// given) gets the bytes of a complete block, its empty line included.
Error parse_header_block(std::string_view bytes, HeaderMap& out, std::size_t* used = nullptr);

}  // namespace ug::http
