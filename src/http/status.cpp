/*
 * Maps status codes to reason phrases and writes the end of a status line from them. The writer
 * asks status_text() first: a three-digit code with a phrase is composed in a stack buffer and
 * appended at once. Any other int, negative ones included, goes through a digit loop that makes a
 * padded and a plain form. No state is kept between calls.
 */
#include "http/status.hpp"

#include <cstdio>

namespace ug::http {

// The views point at string literals, so they stay valid for the whole run. An empty result is how
// a caller learns that a code, such as 306, has no phrase.
std::string_view status_text(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

void append_status_code_and_text(std::string& out, int code) {
  // The usual case, a three-digit code with a reason phrase: one append of
  // "DDD Reason\r\n" composed on the stack.
  if (code >= 100 && code <= 999) {
    std::string_view text = status_text(code);
    // The limit of 48 keeps the line inside the buffer: 4 bytes for code and blank, the phrase,
    // and 2 for the line end make at most 54 of 56.
    if (!text.empty() && text.size() <= 48) {
      char line[56];
      line[0] = static_cast<char>('0' + code / 100);
      line[1] = static_cast<char>('0' + code / 10 % 10);
      line[2] = static_cast<char>('0' + code % 10);
      line[3] = ' ';
      text.copy(line + 4, text.size());
      line[4 + text.size()] = '\r';
      line[5 + text.size()] = '\n';
      out.append(line, text.size() + 6);
      return;
    }
  }
  // "%03d" and "%d" of the code, without the cost of snprintf.
  char mag[12];
  std::size_t n = 0;
  // Negating as unsigned also works for the smallest int, whose positive value no int can hold.
  unsigned v = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
  // Digits come out lowest first, so 1234 is stored as 4321 and copied backwards below. The test
  // at the end lets 0 yield one digit.
  do {
    mag[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char plain[12];
  std::size_t pn = 0;
  if (code < 0) plain[pn++] = '-';
  for (std::size_t i = 0; i < n; ++i) plain[pn++] = mag[n - 1 - i];
  char padded[16];
  std::size_t qn = 0;
  if (code < 0) padded[qn++] = '-';
  // The sign counts towards the width of three, as in printf: 7 becomes "007" and -5 becomes
  // "-05", while 1234 gets no zeros.
  for (std::size_t width = (code < 0 ? 1 : 0) + n; width < 3; ++width) padded[qn++] = '0';
  for (std::size_t i = 0; i < n; ++i) padded[qn++] = mag[n - 1 - i];

  std::string_view text = status_text(code);
  out.append(padded, qn);
  // Without a phrase the code appears twice, padded and then plain: 7 gives "007 status code 7".
  if (text.empty())
    out.append(" status code ").append(plain, pn);
  else
    out.append(" ").append(text);
  out.append("\r\n");
}

}  // namespace ug::http
