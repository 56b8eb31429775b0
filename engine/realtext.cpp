#include "realtext.h"

#include <QByteArray>
#include <QString>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "textfilereader.h"

namespace RealText {

namespace {

// QTextStream rounds an exact tie at the sixth significant digit away from zero,
// std::to_chars rounds it to even; everywhere else the two agree. A tie needs a
// value with a short exact decimal form, so only whole numbers and dyadic values
// with few fractional bits can be ties. Those rare values take Qt's own formatter.
char* FormatWithQt(double value, char* out) {
    const QByteArray text = QString::number(value, 'g', 6).toLatin1();
    std::memcpy(out, text.constData(), size_t(text.size()));
    return out + text.size();
}

char* FormatGeneral(double value, char* out) {
    return std::to_chars(out, out + kMaxLength, value, std::chars_format::general, 6).ptr;
}

// Whether the whole number u (1e6 or more) lies exactly halfway between two
// six-digit roundings.
bool IsIntegerTie(uint64_t u) {
    uint64_t unit = 1;  // 10^(digits - 7): the place of the seventh digit
    for (uint64_t v = u / 1000000; v >= 10; v /= 10) unit *= 10;
    return u % (10 * unit) == 5 * unit;
}

}  // namespace

char* Format(double value, char* out) {
    if (value == 0.0) {  // QTextStream writes -0.0 as "0"
        *out = '0';
        return out + 1;
    }
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(value)) return FormatWithQt(value, out);
    const double magnitude = std::fabs(value);
    if (magnitude == std::trunc(magnitude)) {
        if (magnitude < 1e6) return std::to_chars(out, out + kMaxLength, (long long)value).ptr;
        if (magnitude < 9e18 && !IsIntegerTie(uint64_t(magnitude))) {
            return FormatGeneral(value, out);
        }
        return FormatWithQt(value, out);
    }
    // A value of 1e-24 or more with over 30 fractional bits has no exact decimal
    // form of seven significant digits, so it cannot be a tie.
    if (magnitude >= 1e-24) {
        const double scaled = std::ldexp(magnitude, 30);
        if (scaled != std::trunc(scaled)) return FormatGeneral(value, out);
    }
    return FormatWithQt(value, out);
}

double Parse(const char* first, const char* last) {
    // Fast path: the plain decimal forms this tool writes. Anything else (blanks, '+',
    // "inf", overflow, underflow, garbage) goes to QString::toDouble itself.
    bool plain = first != last;
    for (const char* p = first; p != last && plain; ++p) {
        const char c = *p;
        plain = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' ||
                (c == '+' && p != first);
    }
    if (plain) {
        double value = 0.0;
        const auto r = std::from_chars(first, last, value);
        if (r.ec == std::errc() && r.ptr == last &&
            (std::fpclassify(value) == FP_NORMAL || std::fpclassify(value) == FP_ZERO)) {
            return value;
        }
    }
    return TextFileReader::Decode(first, qsizetype(last - first)).toDouble();
}

}  // namespace RealText
