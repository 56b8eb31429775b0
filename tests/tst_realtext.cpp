#include <QRandomGenerator>
#include <QTextStream>
#include <QtTest>
#include <cmath>
#include <cstring>
#include <limits>

#include "realtext.h"

namespace {

// Default QTextStream output, six significant digits in smart notation. The flush pushes the
// buffered text into the string before it is returned.
QString StreamText(double value) {
    QString text;
    QTextStream stream(&text);
    stream << value;
    stream.flush();
    return text;
}

// Format writes no terminator and returns the end pointer, so the length is that pointer minus the
// buffer start.
QString FormatText(double value) {
    char buffer[RealText::kMaxLength];
    return QString::fromLatin1(buffer, RealText::Format(value, buffer) - buffer);
}

// Picks one of six value families with equal chance.
double RandomDouble(QRandomGenerator& rng) {
    switch (rng.bounded(6)) {
        case 0: {  // any bit pattern
            quint64 bits = rng.generate64();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        case 1:  // profile values
            return -rng.bounded(40.0);
        case 2:  // whole numbers, margins among them
            return std::floor(rng.bounded(1e10));
        // Eighths are exact in binary, so for example 12345.25 sits exactly halfway at the sixth
        // significant digit.
        case 3:  // short decimals: exact ties at the sixth digit
            return double(rng.bounded(20000000)) / 8.0;
        case 4:
            // A mantissa in [-1, 1) scaled by 2^-100 to 2^99 forces exponent notation at both
            // ends.
            return std::ldexp(rng.bounded(2.0) - 1.0, int(rng.bounded(200)) - 100);
        default:
            // Multiples of five up to 5e7, such as 1234565, also give exact halves past the sixth
            // digit.
            return double(rng.bounded(10000000)) * 5.0;
    }
}

}  // namespace

class TestRealText : public QObject {
    Q_OBJECT

private slots:
    void formatTable_data();
    void formatTable();
    void formatMatchesTextStream();
    void parseMatchesToDouble_data();
    void parseMatchesToDouble();
    void parseRandomText();
};

void TestRealText::formatTable_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // Each row must come out of both FormatText and QTextStream. For example, 1234565 rounds its
    // tie up to 1.23457e+06, and -0.0 prints as "0".
    QTest::newRow("-20") << -20.0 << "-20";
    QTest::newRow("-11.88") << -11.887734071797096 << "-11.8877";
    QTest::newRow("-2.56") << -2.5674576075378583 << "-2.56746";
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("negative zero") << -0.0 << "0";
    QTest::newRow("small") << -0.00012345678 << "-0.000123457";
    QTest::newRow("exponent") << -0.000021 << "-2.1e-05";
    QTest::newRow("million") << 1e6 << "1e+06";
    QTest::newRow("margin") << 1234567.0 << "1.23457e+06";
    QTest::newRow("tie up") << 1234565.0 << "1.23457e+06";
    QTest::newRow("tie fraction") << 12345.25 << "12345.3";
    QTest::newRow("below million") << 999999.0 << "999999";
}

void TestRealText::formatTable() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(FormatText(value), text);
    QCOMPARE(StreamText(value), text);
}

void TestRealText::formatMatchesTextStream() {
    QRandomGenerator rng(20261215);
    for (int i = 0; i < 300000; ++i) {
        const double value = RandomDouble(rng);
        const QString expected = StreamText(value);
        if (FormatText(value) != expected) {
            QFAIL(qPrintable(QString("%1: %2 instead of %3")
                                 .arg(value, 0, 'g', 17)
                                 .arg(FormatText(value), expected)));
        }
    }
    // Infinities, NaN, the smallest denormal and the largest double go past the random families.
    const double specials[] = {std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::max(),
                               1e-24,
                               9e18,
                               1.5e-24};
    for (double value : specials) QCOMPARE(FormatText(value), StreamText(value));
}

void TestRealText::parseMatchesToDouble_data() {
    QTest::addColumn<QByteArray>("text");
    for (const char* t :
         {"-20",   "-11.8877", "1.23457e+06", "0",      "-0",  "",     "-",
          "abc",   " 5",       "5 ",          "+5",     ".5",  "5.",   "1e",
          "1e999", "-1e999",   "1e-400",      "1e-310", "inf", "-inf", "nan",
          "NaN",   "0x10",     "1,5",         "1E5",    "--1", "1e+",  "\xc3\xa9"}) {
        QTest::newRow(t) << QByteArray(t);
    }
}

void TestRealText::parseMatchesToDouble() {
    QFETCH(QByteArray, text);
    const double expected = QString::fromUtf8(text).toDouble();
    const double actual = RealText::Parse(text.constData(), text.constData() + text.size());
    // NaN never equals itself, so it is checked by class only.
    if (std::isnan(expected)) {
        QVERIFY(std::isnan(actual));
    } else {
        // signbit tells -0 from 0, which an equality test cannot.
        QCOMPARE(std::signbit(actual), std::signbit(expected));
        QCOMPARE(actual, expected);
    }
}

void TestRealText::parseRandomText() {
    QRandomGenerator rng(99);
    const char alphabet[] = "0123456789.-+eE";
    for (int i = 0; i < 200000; ++i) {
        QByteArray text;
        const int n = int(rng.bounded(12));
        // The minus one leaves out the string's terminating NUL.
        for (int j = 0; j < n; ++j) text += alphabet[rng.bounded(int(sizeof alphabet - 1))];
        // Every byte is ASCII, so Latin-1 decoding yields the same characters.
        const double expected = QString::fromLatin1(text).toDouble();
        const double actual = RealText::Parse(text.constData(), text.constData() + text.size());
        if (!(actual == expected || (std::isnan(actual) && std::isnan(expected)))) {
            QFAIL(qPrintable(QString("'%1': %2 instead of %3")
                                 .arg(QString::fromLatin1(text))
                                 .arg(actual, 0, 'g', 17)
                                 .arg(expected, 0, 'g', 17)));
        }
    }
}

// No application object is created, as nothing here needs one.
QTEST_APPLESS_MAIN(TestRealText)
#include "tst_realtext.moc"
