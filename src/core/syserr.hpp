#pragma once
#include <string>

namespace ug {

// The lower-case description of a system error number that ends network and
// file error texts: "no such file or directory", "too many open files". The
// C library's text with its first letter made lower case when the second
// letter is lower case (so "EOF"-like acronyms stay); "errno N" when the
// library has no description for the number.
std::string sys_error_text(int errnum);

}  // namespace ug
