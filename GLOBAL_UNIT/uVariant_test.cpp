/*
 * Exercises Variant with GoogleTest: the type each constructor picks, text and number conversions,
 * arrays, the OLE VARIANT exchange, arithmetic, comparison and the stream record. The stream tests
 * pair WriteVariantToStream (through Record) with ReadVariantFromStream (through ReadBack) over a
 * TMemoryStream. Each layout is therefore checked both as exact bytes and as a round trip. Reader
 * failures are checked on three points together: the false result, the unchanged target and the
 * stream position where reading stopped. A Python script decodes the written records on its own,
 * and a pipe gives a stream whose size is unknown.
 */
#include "uVariant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "PythonPeer_testutil.h"
#include "WideString.h"
#include "uKLTFile.h"

// Failures show the type and the text of a Variant.
void PrintTo(const Variant& v, std::ostream* os) {
  *os << VarTypeName(v.VarType());
  // AsString raises for arrays, error codes and dates out of range, so the text is only attempted
  // and dropped on failure; printing a failing value must not itself throw.
  try {
    *os << " " << testing::PrintToString(v.AsString());
  } catch (const EConvertError&) {
  }
}

namespace {

// Spells a record out as literal bytes: each int is cut to a char, so 0x7F and 0xFF become single
// bytes, and zeros stay because std::string keeps its own length.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Returns every byte written, even when the writer reports false, so tests can see the 5-byte
// header left for a value without stream form. ExpectOk is the result the writer must give.
std::string Record(const Variant& v, bool expectOk = true) {
  TMemoryStream m;
  EXPECT_EQ(WriteVariantToStream(v, m), expectOk) << VarTypeName(v.VarType());
  return m.Bytes();
}

// The target starts as the 8-bit text "untouched", so when a read is meant to fail, the returned
// value shows whether the reader left it alone.
Variant ReadBack(const std::string& bytes, bool expectOk = true) {
  TMemoryStream m(bytes);
  Variant v = Variant("untouched");
  EXPECT_EQ(ReadVariantFromStream(m, v), expectOk);
  return v;
}

// The integral template picks the code from signedness and width: a 4-byte signed int is
// varInteger, a 4-byte unsigned varLongWord, uint8_t varByte. An array's code is varArray or-ed
// with its element code, here 0x2000 | 12.
TEST(Variant, TypesOfConstructors) {
  EXPECT_EQ(Variant().VarType(), varEmpty);
  EXPECT_EQ(Variant::Null().VarType(), varNull);
  EXPECT_EQ(Variant(true).VarType(), varBoolean);
  EXPECT_EQ(Variant(5).VarType(), varInteger);
  EXPECT_EQ(Variant(int64_t(5)).VarType(), varInt64);
  EXPECT_EQ(Variant(5u).VarType(), varLongWord);
  EXPECT_EQ(Variant(uint8_t(5)).VarType(), varByte);
  EXPECT_EQ(Variant(int16_t(5)).VarType(), varSmallint);
  EXPECT_EQ(Variant(1.5).VarType(), varDouble);
  EXPECT_EQ(Variant(1.5f).VarType(), varSingle);
  EXPECT_EQ(Variant("abc").VarType(), varString);
  EXPECT_EQ(Variant(std::string("abc")).VarType(), varString);
  EXPECT_EQ(Variant(u"abc").VarType(), varOleStr);
  EXPECT_EQ(Variant::Currency(12345).VarType(), varCurrency);
  EXPECT_EQ(Variant::Array(varVariant, 0, 1).VarType(), varArray | varVariant);
  EXPECT_EQ(VarTypeName(varArray | varInteger), "Array Integer");
  EXPECT_EQ(VarTypeName(varString), "String");
}

// Each row is checked through AsString and through AsWideString, so the wide form must equal the
// expected UTF-8 text converted to UTF-16. 1.0/3 shows the cut at 15 significant digits, 1e15 the
// switch to exponent form, and Currency(-12345600) divided by 10000 gives -1234.56.
TEST(Variant, ToText) {
  const struct {
    Variant v;
    const char* text;
  } cases[] = {
      {Variant(), ""},
      {Variant::Null(), ""},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(-42), "-42"},
      {Variant(uint64_t(~0ull)), "18446744073709551615"},
      {Variant(int8_t(-5)), "-5"},
      {Variant(2.5), "2.5"},
      {Variant(0.1), "0.1"},
      {Variant(1e15), "1E15"},
      {Variant(1.0 / 3), "0.333333333333333"},
      {Variant(0.1f), "0.1"},
      {Variant::Currency(-12345600), "-1234.56"},
      {Variant::Currency(10000), "1"},
      {Variant::Date(45351.5), "2024-02-29 12:00:00"},
      {Variant(u"w\u00E4"), "w\xC3\xA4"},
      {Variant("as is \xFF"), "as is \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.AsString(), c.text) << VarTypeName(c.v.VarType());
    EXPECT_EQ(c.v.AsWideString(), Utf8ToUtf16(c.text));
  }
  // No text form exists for an array, an error code or a date value too large to format.
  EXPECT_THROW(Variant::Array(varInteger, 0, 0).AsString(), EVariantError);
  EXPECT_THROW(Variant::Error(5).AsString(), EVariantError);
  EXPECT_THROW(Variant::Date(1e12).AsString(), EVariantError);
}

// Each row gives a text and its expected AsInteger, AsDouble and AsBoolean. The fractions show
// rounding of halves to even: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. "True" reads as -1, and a
// zero written as "0.0" or with an exponent is false.
TEST(Variant, TextToNumbers) {
  const struct {
    const char* text;
    int32_t i;
    double d;
    bool b;
  } cases[] = {
      {"42", 42, 42, true},         {" -7 ", -7, -7, true},         {"0", 0, 0, false},
      {"2.5", 2, 2.5, true},        {"3.5", 4, 3.5, true},          {"-2.5", -2, -2.5, true},
      {"1e3", 1000, 1000, true},    {"$1F", 31, 31, true},          {"0x10", 16, 16, true},
      {"True", -1, -1, true},       {"FALSE", 0, 0, false},         {"+5", 5, 5, true},
      {"0.0", 0, 0, false},         {" 0.00000000000000E+0000", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Variant v(c.text);
    EXPECT_EQ(v.AsInteger(), c.i);
    EXPECT_DOUBLE_EQ(v.AsDouble(), c.d);
    EXPECT_EQ(v.AsBoolean(), c.b);
    // The same text held as UTF-16 must give the same integer.
    EXPECT_EQ(Variant(Utf8ToUtf16(c.text)).AsInteger(), c.i);
  }
  // Each malformed text raises from all three conversions. The empty text fails here even though
  // an Empty Variant gives 0. "1,5" fails because only "." is a decimal mark, and "0x" and "$"
  // have a prefix but no digits.
  for (const char* bad : {"", "abc", "1,5", "12abc", "--1", "0x", "$"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Variant(bad).AsInteger(), EVariantError);
    EXPECT_THROW(Variant(bad).AsDouble(), EVariantError);
    EXPECT_THROW(Variant(bad).AsBoolean(), EVariantError);
  }
  // 3000000000 is above INT32_MAX (2147483647), so AsInteger raises while AsInt64 holds it.
  EXPECT_THROW(Variant("3000000000").AsInteger(), EVariantError);
  EXPECT_EQ(Variant("3000000000").AsInt64(), 3000000000LL);
  // A text in year-month-day form converts with ChangeType to a whole day count of type varDate.
  EXPECT_EQ(Variant("2024-02-29").ChangeType(varDate), Variant::Date(45351));
}

// True is -1 and false 0 as numbers. The uint32_t 4000000000 fits Int64 but not Int32. ChangeType
// narrows only when the value fits: 300 is above a byte's 255, and -1 is below a word's 0.
TEST(Variant, NumberConversions) {
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant(false).AsInteger(), 0);
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // halves to even
  EXPECT_EQ(Variant(-3.5).AsInteger(), -4);
  EXPECT_TRUE(Variant(0.5).AsBoolean());
  EXPECT_FALSE(Variant(0).AsBoolean());
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant::Null().AsDouble(), 0);
  EXPECT_FALSE(Variant::Null().AsBoolean());
  EXPECT_EQ(Variant(uint32_t(4000000000u)).AsInt64(), 4000000000LL);
  EXPECT_THROW(Variant(uint32_t(4000000000u)).AsInteger(), EVariantError);
  EXPECT_THROW(Variant(1e300).AsInteger(), EVariantError);
  EXPECT_THROW(Variant(std::nan("")).AsInteger(), EVariantError);
  EXPECT_THROW(Variant(300).ChangeType(varByte), EVariantError);
  EXPECT_THROW(Variant(-1).ChangeType(varWord), EVariantError);
  EXPECT_THROW(Variant(-1).AsUInt32(), EVariantError);
  // 12.34567 times 10000 is 123456.7, which rounds to 123457.
  EXPECT_EQ(Variant(12.34567).AsCurrency(), 123457);
  EXPECT_DOUBLE_EQ(Variant::Currency(-12345).AsDouble(), -1.2345);
  EXPECT_EQ(Variant(7).ChangeType(varSmallint), Variant(int16_t(7)));
  EXPECT_EQ(Variant(7).ChangeType(varOleStr), Variant(u"7"));
}

// Bounds 1..3 give three elements, each the Integer zero. Because the element type is varInteger,
// SetElement turns "12" into Integer 12 and raises for "x", which is no number.
TEST(Variant, Arrays) {
  Variant a = Variant::Array(varInteger, 1, 3);
  EXPECT_EQ(a.LowBound(), 1);
  EXPECT_EQ(a.HighBound(), 3);
  EXPECT_EQ(a.ElementCount(), 3);
  EXPECT_EQ(a.GetElement(2), Variant(0));
  a.SetElement(2, Variant("12"));  // typed arrays convert what they take
  EXPECT_EQ(a.GetElement(2), Variant(12));
  // The copy shares storage until written, and writing through it must leave a as it was.
  Variant copy = a;
  copy.SetElement(1, Variant(5));
  EXPECT_EQ(a.GetElement(1), Variant(0));  // copies are independent
  EXPECT_THROW(a.GetElement(0), EVariantError);
  EXPECT_THROW(a.GetElement(4), EVariantError);
  EXPECT_THROW(a.SetElement(1, Variant("x")), EVariantError);
  EXPECT_THROW(Variant(5).GetElement(0), EVariantError);
  // varString is no array element type (only varOleStr texts are). A High below Low - 1 is
  // rejected, while 0..-1 is the empty array.
  EXPECT_THROW(Variant::Array(varString, 0, 1), EVariantError);
  EXPECT_THROW(Variant::Array(varInteger, 0, -2), EVariantError);
  EXPECT_EQ(Variant::Array(varInteger, 0, -1).ElementCount(), 0);
  // An array of Variants keeps each element's own type without conversion, and unset elements stay
  // Empty; a varOleStr array starts with empty wide texts.
  Variant v = Variant::Array(varVariant, 0, 1);
  v.SetElement(0, Variant("text"));
  EXPECT_EQ(v.GetElement(0).VarType(), varString);
  EXPECT_EQ(v.GetElement(1).VarType(), varEmpty);
  EXPECT_EQ(Variant::Array(varOleStr, 0, 0).GetElement(0), Variant(u""));
}

// Each simple value and a wide text must come back equal after VariantToOle and VariantFromOle,
// with the OLE code equal to the Variant code; VariantClear releases what the conversion
// allocated.
TEST(Variant, OleRecords) {
  for (const Variant& v : {Variant(), Variant::Null(), Variant(true), Variant(-5), Variant(2.5), Variant(int64_t(1) << 40),
                           Variant::Currency(77), Variant::Date(45351.25), Variant(u"wide"), Variant(uint8_t(9))}) {
    VARIANT o = VariantToOle(v);
    EXPECT_EQ(o.vt, v.VarType());
    EXPECT_EQ(VariantFromOle(o), v);
    VariantClear(&o);
  }
  // An 8-bit text travels as VT_BSTR, and its UTF-8 bytes must come back unchanged.
  VARIANT o = VariantToOle(Variant("8-bit \xC3\xA4"));
  ASSERT_EQ(o.vt, VT_BSTR);
  EXPECT_EQ(BstrToUtf8(o.bstrVal), "8-bit \xC3\xA4");
  VariantClear(&o);
  o = MakeVariantBool(true);
  EXPECT_EQ(VariantFromOle(o), Variant(true));
  EXPECT_THROW(VariantToOle(Variant::Array(varVariant, 0, 0)), EVariantError);
  // A by-reference VARIANT raises instead of being read.
  VARIANT ref{};
  ref.vt = VT_I4 | VT_BYREF;
  EXPECT_THROW(VariantFromOle(ref), EVariantError);
}

// Every row is computed while the table is built, so a throw there ends the whole test. INT32_MAX
// + 1 leaves Int32 and becomes Int64 2147483648; INT64_MAX * 2 leaves Int64 and becomes Double.
// Byte 200 plus Smallint 100 is Integer 300, as both are 32-bit types or narrower. True plus 1 is
// -1 + 1 = 0.
TEST(Variant, Arithmetic) {
  const struct {
    const char* name;
    Variant result, expected;
  } cases[] = {
      {"int+int", VarAdd(Variant(2), Variant(3)), Variant(5)},
      {"int overflow to Int64", VarAdd(Variant(INT32_MAX), Variant(1)), Variant(int64_t(INT32_MAX) + 1)},
      {"int64 overflow to Double", VarMul(Variant(INT64_MAX), Variant(2)), Variant(2.0 * INT64_MAX)},
      {"int64 stays", VarSub(Variant(int64_t(5)), Variant(1)), Variant(int64_t(4))},
      {"byte+smallint", VarAdd(Variant(uint8_t(200)), Variant(int16_t(100))), Variant(300)},
      {"int+double", VarAdd(Variant(1), Variant(0.5)), Variant(1.5)},
      {"text+text", VarAdd(Variant("ab"), Variant("cd")), Variant("abcd")},
      {"text+wide", VarAdd(Variant("ab"), Variant(u"cd")), Variant(u"abcd")},
      {"text+empty", VarAdd(Variant("ab"), Variant()), Variant("ab")},
      {"text number+int", VarAdd(Variant("1.5"), Variant(2)), Variant(3.5)},
      {"bool+int", VarAdd(Variant(true), Variant(1)), Variant(0)},
      {"empty*int", VarMul(Variant(), Variant(7)), Variant(0)},
      {"null+int", VarAdd(Variant::Null(), Variant(1)), Variant::Null()},
      {"div", VarDiv(Variant(7), Variant(2)), Variant(3.5)},
      {"div exact", VarDiv(Variant(6), Variant(3)), Variant(2.0)},
      {"currency+int", VarAdd(Variant::Currency(15000), Variant(2)), Variant::Currency(35000)},
      {"currency*currency", VarMul(Variant::Currency(15000), Variant::Currency(20000)), Variant::Currency(30000)},
      {"currency*int", VarMul(Variant::Currency(15000), Variant(3)), Variant::Currency(45000)},
      {"currency+double", VarAdd(Variant::Currency(15000), Variant(0.25)), Variant(1.75)},
      {"date+int", VarAdd(Variant::Date(45351), Variant(1)), Variant::Date(45352)},
      {"date-date", VarSub(Variant::Date(45352), Variant::Date(45351)), Variant(1.0)},
      {"neg int", VarNeg(Variant(5)), Variant(-5)},
      {"neg int min", VarNeg(Variant(INT32_MIN)), Variant(-int64_t(INT32_MIN))},
      {"neg text", VarNeg(Variant("2.5")), Variant(-2.5)},
      {"neg null", VarNeg(Variant::Null()), Variant::Null()},
  };
  // Currency(15000) is 1.5, so Currency times Currency gives 1.5 * 2 = 3, stored as 30000; the
  // product is scaled back by 10000. Currency plus Double becomes Double 1.75. Negating INT32_MIN
  // does not fit Int32 and gives Int64 2147483648.
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  // A zero divisor raises even as the text "0", because the text is read as a number first.
  EXPECT_THROW(VarDiv(Variant(1), Variant(0)), EVariantError);
  EXPECT_THROW(VarDiv(Variant(1), Variant("0")), EVariantError);
  EXPECT_THROW(VarSub(Variant("abc"), Variant(1)), EVariantError);
  EXPECT_THROW(VarAdd(Variant::Array(varVariant, 0, 0), Variant(1)), EVariantError);
  EXPECT_THROW(VarMul(Variant(ComPtr<IUnknown>()), Variant(1)), EVariantError);
}

// Every row is also checked reversed, so the result must flip sign. 1<<62 and (1<<62)+1 are the
// same double, so Int64 values must be compared exactly. "B" (0x42) sorts before "a" (0x61) by
// byte. "10" beside 9 is read as a number and gives 1, while as texts "10" would sort before "9".
TEST(Variant, Compare) {
  const struct {
    Variant a, b;
    int expected;
  } cases[] = {
      {Variant(1), Variant(2), -1},
      {Variant(2), Variant(2.0), 0},
      {Variant(int64_t(1) << 62), Variant((int64_t(1) << 62) + 1), -1},  // exact beyond double precision
      {Variant("abc"), Variant("abd"), -1},
      {Variant("B"), Variant("a"), -1},  // byte order, case-sensitive
      {Variant("a"), Variant(u"a"), 0},
      {Variant("10"), Variant(9), 1},  // a text beside a number is a number
      {Variant(), Variant(0), 0},
      {Variant(), Variant(""), 0},
      {Variant::Null(), Variant::Null(), 0},
      {Variant::Null(), Variant(-5), -1},
      {Variant(-5), Variant::Null(), 1},
      {Variant(true), Variant(-1), 0},
      {Variant::Currency(10000), Variant(1), 0},
      {Variant::Date(2), Variant(1.5), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VarCompare(c.a, c.b), c.expected) << c.a.AsString() << " vs " << c.b.AsString();
    EXPECT_EQ(VarCompare(c.b, c.a), -c.expected);
  }
  // A text that is no number beside a number raises, and so do a NaN and an array.
  EXPECT_THROW(VarCompare(Variant("x"), Variant(1)), EVariantError);
  EXPECT_THROW(VarCompare(Variant(std::nan("")), Variant(1)), EVariantError);
  EXPECT_THROW(VarCompare(Variant::Array(varVariant, 0, 0), Variant(1)), EVariantError);
}

// The record layouts, byte for byte.
TEST(VariantStream, GoldenRecords) {
  // A simple record is 21 bytes: 0x7F, the type as a little-endian Int16, two zeros, then the
  // 16-byte VARIANT with its type in the first two bytes and the value at offset 8. "abc" is the
  // count 3, the bytes and a NUL that is not counted; an empty 8-bit text is only its zero count.
  // A wide text counts bytes, so "ab" gives 4. True is 0xFFFF, and Double 1.0 ends in 0xF0 0x3F.
  const struct {
    const char* name;
    Variant v;
    std::string bytes;
  } cases[] = {
      {"integer 5", Variant(5), B({0x7F, 3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0})},
      {"text abc", Variant("abc"), B({0x7F, 0, 1, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0})},
      {"empty text", Variant(""), B({0x7F, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"wide ab", Variant(u"ab"), B({0x7F, 8, 0, 0, 0, 4, 0, 0, 0, 'a', 0, 'b', 0})},
      {"empty wide", Variant(u""), B({0x7F, 8, 0, 0, 0, 0, 0, 0, 0})},
      {"true", Variant(true), B({0x7F, 11, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})},
      {"byte", Variant(uint8_t(0xAB)), B({0x7F, 17, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0, 0, 0, 0, 0, 0, 0})},
      {"double 1", Variant(1.0), B({0x7F, 5, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"empty", Variant(), B({0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Record(c.v), c.bytes);
    EXPECT_EQ(ReadBack(c.bytes), c.v);
  }
}

// After the 5-byte header an array has a 14-byte head: the dimension count 1, Low, High (Int32
// each) and the type code 0x200C again. This matches the Python reader's '<iiih', and the elements
// follow as full records.
TEST(VariantStream, ArrayRecord) {
  Variant a = Variant::Array(varVariant, 0, 1);
  a.SetElement(0, Variant(1));
  a.SetElement(1, Variant(2));
  const std::string one = Record(Variant(1)), two = Record(Variant(2));
  const std::string expected =
      B({0x7F, 0x0C, 0x20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x0C, 0x20}) + one + two;
  EXPECT_EQ(Record(a), expected);
  EXPECT_EQ(ReadBack(expected), a);

  // A typed array with a negative low bound keeps that bound through the round trip.
  Variant typed = Variant::Array(varInteger, -1, 0);
  typed.SetElement(-1, Variant(7));
  const Variant back = ReadBack(Record(typed));
  EXPECT_EQ(back, typed);
  EXPECT_EQ(back.LowBound(), -1);

  // Nested arrays of Variants come back whole.
  Variant outer = Variant::Array(varVariant, 0, 2);
  // Nested elements, namely an array of Variants, a wide text and the empty varOleStr array 5..4,
  // must all come back whole.
  outer.SetElement(0, a);
  outer.SetElement(1, Variant(u"w"));
  outer.SetElement(2, Variant::Array(varOleStr, 5, 4));
  EXPECT_EQ(ReadBack(Record(outer)), outer);

  // A typed array converts the elements it reads.
  const std::string mixed = B({0x7F, 0x03, 0x20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x20}) +
                            Record(Variant("42"));
  // The head declares an Integer array, so the reader converts the text element "42" to Integer
  // 42.
  const Variant conv = ReadBack(mixed);
  EXPECT_EQ(conv.GetElement(0), Variant(42));
}

// A null interface writes only its 5-byte header and gives false. On reading, the reader stops
// right after that header at position 5, leaves the extra 0x7F unread and keeps v at 5.
TEST(VariantStream, ValuesWithoutStreamForm) {
  Variant intf(ComPtr<IUnknown>(), false);
  EXPECT_EQ(Record(intf, false), B({0x7F, 13, 0, 0, 0}));
  EXPECT_EQ(Record(Variant::Opaque(), false), B({0x7F, 0x01, 0x01, 0, 0}));
  TMemoryStream m(B({0x7F, 13, 0, 0, 0, 0x7F}));
  Variant v(5);
  EXPECT_FALSE(ReadVariantFromStream(m, v));
  EXPECT_EQ(m.Position(), 5);
  EXPECT_EQ(v, Variant(5));
  // An array holding one: the rest is still written, the result is false.
  Variant a = Variant::Array(varVariant, 0, 1);
  // Element 0 has no stream form, yet element 1 is still written: the last 21 bytes are its full
  // record.
  a.SetElement(0, intf);
  a.SetElement(1, Variant(3));
  const std::string bytes = Record(a, false);
  EXPECT_EQ(bytes.substr(bytes.size() - 21), Record(Variant(3)));
}

// The same eight raw bytes fill each simple type, and FromRecordValue keeps only the bytes that
// type uses, so each value must read back equal to itself.
TEST(VariantStream, RoundTripOfEveryType) {
  uint8_t raw[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  for (uint16_t vt : {varEmpty, varNull, varSmallint, varInteger, varSingle, varDouble, varCurrency, varDate, varError,
                      varBoolean, varShortInt, varByte, varWord, varLongWord, varInt64, varUInt64, varInt32, varUInt32}) {
    SCOPED_TRACE(VarTypeName(vt));
    const Variant v = Variant::FromRecordValue(vt, raw);
    EXPECT_EQ(ReadBack(Record(v)), v);
  }
  // All 256 byte values, NUL and 0xFF among them, must survive, so the reader must go by the count
  // and not stop at the first NUL.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(ReadBack(Record(Variant(all))), Variant(all));  // embedded NULs survive
  // Five code units (a, NUL, b and a surrogate pair) plus a lone 0xDC00 must come back as they
  // are, unpaired surrogate included.
  const std::u16string wide = std::u16string(u"a\0b\U0001F600", 5) + char16_t(0xDC00);
  EXPECT_EQ(ReadBack(Record(Variant(wide))), Variant(wide));
}

// Eight records, the last an array 3..5 of Variants, are decoded by a separate Python reader. Its
// output gives each as type:value, with S for 8-bit and W for wide texts, and the final True means
// every byte was consumed.
TEST(VariantStream, PythonReadsOurRecords) {
  Variant a = Variant::Array(varVariant, 3, 5);
  a.SetElement(3, Variant(-5));
  a.SetElement(4, Variant("t\xC3\xA4"));
  a.SetElement(5, Variant(u"w"));
  TMemoryStream m;
  for (const Variant& v : {Variant(123456), Variant(2.5), Variant(true), Variant(int64_t(-3)), Variant::Currency(15000),
                           Variant("abc"), Variant(u"\u00E4"), a})
    ASSERT_TRUE(WriteVariantToStream(v, m));
  // The script checks the tag 127, the zero pad, the NUL after each 8-bit text and that each
  // VARIANT record repeats the type code. It reads Boolean True as a signed Int16, hence 11:-1.
  const std::string out = RunPython(R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
p = 0
def rec():
    global p
    tag, vt, zero = struct.unpack_from('<BHH', d, p); p += 5
    assert tag == 127 and zero == 0
    if vt & 0x2000:
        dims, lo, hi, code = struct.unpack_from('<iiih', d, p); p += 14
        assert dims == 1 and code == vt
        return '[%d..%d: %s]' % (lo, hi, ', '.join(rec() for _ in range(hi - lo + 1)))
    if vt == 8:
        n, = struct.unpack_from('<i', d, p); p += 4
        s = d[p:p+n].decode('utf-16-le'); p += n
        return 'W' + ascii(s)
    if vt == 0x100:
        n, = struct.unpack_from('<i', d, p); p += 4
        s = d[p:p+n]; assert d[p+n] == 0; p += n + 1
        return 'S' + ascii(s.decode('utf-8'))
    rvt, = struct.unpack_from('<H', d, p); assert rvt == vt
    val = d[p+8:p+16]; p += 16
    fmt = {3: '<i4x', 5: '<d', 11: '<h6x', 20: '<q', 6: '<q'}[vt]
    v, = struct.unpack(fmt, val)
    return '%d:%r' % (vt, v)
print('\n'.join(rec() for _ in range(8)))
print(p == len(d))
)",
                                    m.Bytes());
  EXPECT_EQ(out,
            "3:123456\n5:2.5\n11:-1\n20:-3\n6:15000\nS'abc'\nW'\\xe4'\n"
            "[3..5: 3:-5, S't\\xe4', W'w']\nTrue\n");
}

// Damaged or hostile records: false, no crash, no hang, no huge allocation, V unchanged.
TEST(VariantStream, TruncatedAndCorrupt) {
  // Each case gives the bytes and the position where the reader must stop. Four bytes are less
  // than a header, so nothing is read (0). A rejected header ends at 5 and a rejected count at 9.
  // "text huge" ends at 11, so the two bytes present are read before the shortfall shows. "array
  // of two billion" has bounds INT32_MIN..INT32_MAX and stops after its 19-byte head.
  const std::string intRec = Record(Variant(5));
  const std::string arrHead = B({0x7F, 0x0C, 0x20, 0, 0, 1, 0, 0, 0});
  const struct {
    const char* name;
    std::string bytes;
    int64_t endPos;
  } cases[] = {
      {"four bytes", B({0x7F, 3, 0, 0}), 0},
      {"wrong tag", B({0x7E, 3, 0, 0, 0}) + std::string(16, '\0'), 5},
      {"byref", B({0x7F, 3, 0x40, 0, 0}) + std::string(16, '\0'), 5},
      {"unknown type", B({0x7F, 0x0E, 0, 0, 0}) + std::string(16, '\0'), 5},
      {"variant alone", B({0x7F, 12, 0, 0, 0}) + std::string(16, '\0'), 5},
      {"short simple", intRec.substr(0, 20), 20},
      {"wide odd", B({0x7F, 8, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b'}), 9},
      {"wide negative", B({0x7F, 8, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}), 9},
      {"wide huge", B({0x7F, 8, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0x7F, 'a', 0}), 11},
      {"wide no count", B({0x7F, 8, 0, 0, 0, 2}), 6},
      {"text negative", B({0x7F, 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 9},
      {"text huge", B({0x7F, 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}), 11},
      {"text without nul", B({0x7F, 0, 1, 0, 0, 2, 0, 0, 0, 'a', 'b'}), 11},
      {"array two dims", B({0x7F, 0x0C, 0x20, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0x20}) + intRec, 19},
      {"array zero dims", B({0x7F, 0x0C, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0x20}), 19},
      {"array bounds reversed", arrHead + B({5, 0, 0, 0, 1, 0, 0, 0, 0x0C, 0x20}), 19},
      {"array of two billion", arrHead + B({0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x0C, 0x20}) + intRec, 19},
      {"array short head", arrHead + B({0, 0, 0, 0}), 13},
      {"array of strings", B({0x7F, 0, 0x21, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21}) + Record(Variant("a")), 19},
      {"array element missing", arrHead + B({0, 0, 0, 0, 1, 0, 0, 0, 0x0C, 0x20}) + intRec, 40},
      {"array element bad",
       B({0x7F, 0x03, 0x20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x20}) + Record(Variant("x")), 30},
  };
  // The target starts as a wide text, so an unchanged value shows that a failed read never
  // assigns, not even in part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream m(c.bytes);
    Variant v(u"before");
    EXPECT_FALSE(ReadVariantFromStream(m, v));
    EXPECT_EQ(v, Variant(u"before"));
    EXPECT_EQ(m.Position(), c.endPos);
  }
}

TEST(VariantStream, NestingIsCapped) {
  // Arrays of one array each, deeper than the cap, and just within it.
  auto nested = [](int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += B({0x7F, 0x0C, 0x20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0x20});
    return bytes + Record(Variant(1));
  };
  // Each 19-byte head declares an array of Variants with the single index 0, so the heads nest one
  // array in the next and end in an Integer. Exactly kMaxVariantDepth levels must read; one more
  // must fail, and so must 100000.
  Variant v;
  TMemoryStream ok(nested(kMaxVariantDepth));
  EXPECT_TRUE(ReadVariantFromStream(ok, v));
  TMemoryStream deep(nested(kMaxVariantDepth + 1));
  EXPECT_FALSE(ReadVariantFromStream(deep, v));
  TMemoryStream hostile(nested(100000));
  EXPECT_FALSE(ReadVariantFromStream(hostile, v));
}

// Every prefix of a valid stream reads as false without harm.
TEST(VariantStream, EveryTruncationFails) {
  // Every strict prefix of this nested record must fail, n from 0 to one short of full, which
  // includes cuts inside the texts and inside the inner Double array.
  Variant a = Variant::Array(varVariant, 0, 2);
  a.SetElement(0, Variant("abc"));
  a.SetElement(1, Variant(u"de"));
  a.SetElement(2, Variant::Array(varDouble, 0, 1));
  const std::string full = Record(a);
  for (size_t n = 0; n < full.size(); ++n) {
    TMemoryStream m(full.substr(0, n));
    Variant v;
    EXPECT_FALSE(ReadVariantFromStream(m, v)) << n;
  }
}

TEST(VariantStream, StreamOfUnknownSize) {
  // A pipe cannot tell its size. The writer exists only inside its block, and everything is
  // written before reading starts: the wide text, then an array head claiming 0..0x7FFFFFFF
  // elements. The first read must succeed, and the second must run out of bytes and return false.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TFileStream r(fds[0], true);
  {
    TFileStream w(fds[1], true);
    StreamWriteVariant(w, Variant(u"pipe"));
    w.WriteBuffer(B({0x7F, 0x0C, 0x20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x0C, 0x20}).data(), 19);
  }
  Variant v;
  EXPECT_TRUE(ReadVariantFromStream(r, v));
  EXPECT_EQ(v, Variant(u"pipe"));
  EXPECT_FALSE(ReadVariantFromStream(r, v));  // a huge array on a pipe stops at the end
}

}  // namespace
