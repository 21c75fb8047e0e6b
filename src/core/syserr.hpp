#pragma once
// The text of a system error number, for the error texts of every module.
//
// May touch: nothing: it turns an error number into text. Used for error texts
// everywhere.
#include <string>

namespace ug {

// The lower-case description of a system error number that ends network and
// file error texts: "no such file or directory", "too many open files". The
// C library's text with its first letter made lower case when the second
// letter is lower case (so "EOF"-like acronyms stay); "errno N" when the
// library has no description for the number.
std::string sys_error_text(int errnum);

}  // namespace ug
