#ifndef REALTEXT_H
#define REALTEXT_H

#include <cstddef>

// Real numbers as the text files of the tool hold them: the default number format
// of QTextStream (6 significant digits, %g-style notation, C locale), and its
// reading back with QString::toDouble's outcome, both without a QString per number.
namespace RealText {

// Longest text Format can write ("-1.23457e-308" and the like).
constexpr size_t kMaxLength = 32;

// Writes `value` at `out` (no terminator) and returns the end of the text.
char* Format(double value, char* out);

// Reads [first, last) as QString::toDouble would: 0.0 for text that is no number.
double Parse(const char* first, const char* last);

}  // namespace RealText

#endif
