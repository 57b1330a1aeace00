/*
 * Implements a tagged value type that can hold empty or null, fixed-size numbers kept as masked
 * raw bits in m_bits, UTF-8 or UTF-16 text, interface pointers, or one-dimensional arrays that
 * copies share until one of them is written. ChangeType is the hub: the As* accessors, array
 * element stores and stream reads all convert through it, and it throws through CastError when a
 * value does not fit the target. Simple values move to and from OLE VARIANT records and a stream
 * format through the same 8-byte little-endian value image. The arithmetic and comparison
 * functions reduce operands to a small numeric form and pick integer, scaled-currency or double
 * arithmetic from the operand kinds.
 */
#include "uVariant.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "WideString.h"
#include "uKLTFile.h"
#include "uKLTString.h"

namespace {

// Currency values are integers scaled by 10000, so 1.5 is stored as 15000 and four decimal places
// are exact.
constexpr int64_t kCurrencyScale = 10000;

// True for the integer-coded types, varError included; callers that must not treat an error code
// as a number exclude it themselves.
bool IsIntegerType(uint16_t vt) {
  switch (vt) {
    case varSmallint:
    case varInteger:
    case varError:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varInt32:
    case varUInt32: return true;
    default: return false;
  }
}

// Bytes a simple type uses in the value part of its record.
int ValueSize(uint16_t vt) {
  // The default of 8 covers Double, Currency, Date, Int64 and UInt64, and any non-simple code as
  // well; empty and null carry no value bytes.
  switch (vt) {
    case varShortInt:
    case varByte: return 1;
    case varSmallint:
    case varWord:
    case varBoolean: return 2;
    case varInteger:
    case varSingle:
    case varError:
    case varLongWord:
    case varInt32:
    case varUInt32: return 4;
    case varEmpty:
    case varNull: return 0;
    default: return 8;
  }
}

bool IsSignedType(uint16_t vt) {
  return vt == varSmallint || vt == varInteger || vt == varError || vt == varShortInt || vt == varInt64 || vt == varInt32 ||
         vt == varCurrency;
}

// Keeps only the type's low bytes, so a varByte with bits 0x1FF stores 0xFF; 8-byte types skip the
// mask because a 64-bit shift would be undefined.
uint64_t Mask(uint16_t vt, uint64_t bits) {
  const int n = ValueSize(vt);
  return n >= 8 ? bits : bits & ((uint64_t{1} << (8 * n)) - 1);
}

// Shifts the value to the top of the word and arithmetic-shifts it back; for varSmallint bits
// 0xFFFF the shift is 48 and the result is -1.
int64_t SignExtend(uint16_t vt, uint64_t bits) {
  const int n = ValueSize(vt);
  if (n >= 8) return static_cast<int64_t>(bits);
  const int shift = 64 - 8 * n;
  return static_cast<int64_t>(bits << shift) >> shift;
}

// Integer range of an integer type.
void RangeOf(uint16_t vt, int64_t& lo, uint64_t& hi) {
  // The default case gives the 32-bit signed range to varInteger, varInt32 and varError.
  switch (vt) {
    case varShortInt: lo = -128, hi = 127; break;
    case varByte: lo = 0, hi = 255; break;
    case varSmallint: lo = -32768, hi = 32767; break;
    case varWord: lo = 0, hi = 65535; break;
    case varLongWord:
    case varUInt32: lo = 0, hi = UINT32_MAX; break;
    case varInt64: lo = INT64_MIN, hi = INT64_MAX; break;
    case varUInt64: lo = 0, hi = UINT64_MAX; break;
    default: lo = INT32_MIN, hi = INT32_MAX; break;
  }
}

std::string_view TrimBlanks(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

// A number read from a text: an integer (decimal, "$1F", "0x1F") or a double.
struct TextNumber {
  bool isInt = false;
  bool isUnsigned = false;  // an integer above INT64_MAX
  // Holds negative and small positive integers; u is meaningful only when isUnsigned is set, and d
  // only when isInt is false.
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// Accepts an optional sign, then a "$" or "0x" hex prefix, then digits with no second sign, so
// "-$FF" gives -255. A negative magnitude up to 2^63 is allowed, so "-9223372036854775808" wraps
// exactly to INT64_MIN, while positive values above INT64_MAX go to u with isUnsigned set.
bool ParseInteger(std::string_view t, TextNumber& n) {
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  // Rejects a sign after the prefix, such as "$-1" or "+-5".
  if (t.empty() || t[0] == '+' || t[0] == '-') return false;
  uint64_t mag = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), mag, base);
  // The whole text must be digits; trailing characters or a magnitude beyond 64 bits fail here.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  if (neg) {
    if (mag > uint64_t{1} << 63) return false;
    n.i = static_cast<int64_t>(0 - mag);
  } else if (mag > static_cast<uint64_t>(INT64_MAX)) {
    n.isUnsigned = true;
    n.u = mag;
  } else {
    n.i = static_cast<int64_t>(mag);
  }
  n.isInt = true;
  return true;
}

// Trims blanks and tries an integer first, so exact 64-bit values keep every digit; only then does
// it read a general-format double.
bool ParseNumber(std::string_view text, TextNumber& n) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return false;
  if (ParseInteger(t, n)) return true;
  std::string_view f = t;
  // from_chars does not take a leading plus, so it is dropped here; "+" alone is then empty and
  // fails.
  if (f[0] == '+') f.remove_prefix(1);
  if (f.empty()) return false;
  double d = 0;
  auto r = std::from_chars(f.data(), f.data() + f.size(), d, std::chars_format::general);
  // Magnitudes beyond double range fail instead of becoming infinity or zero.
  if (r.ec == std::errc::result_out_of_range) return false;
  if (r.ec != std::errc() || r.ptr != f.data() + f.size()) return false;
  n.isInt = false;
  n.d = d;
  return true;
}

bool ParseBoolText(std::string_view text, bool& b) {
  std::string_view t = TrimBlanks(text);
  if (SameTextAscii(t, "true")) return b = true, true;
  if (SameTextAscii(t, "false")) return b = false, true;
  return false;
}

// Writes the integer part, then four zero-padded fraction digits with trailing zeros removed:
// 15000 gives "1.5", -12345 gives "-1.2345" and 20000 gives "2" with no point.
std::string CurrencyText(int64_t scaled) {
  const bool neg = scaled < 0;
  // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN representable.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string r = (neg ? "-" : "") + std::to_string(mag / kCurrencyScale);
  std::string frac = std::to_string(mag % kCurrencyScale);
  frac = std::string(4 - frac.size(), '0') + frac;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) r += "." + frac;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string VarTypeName(uint16_t vt) {
  // Adds a prefix for each flag and masks the flags off only when one is set; varArray|varInteger
  // gives "Array Integer". Codes past the table that are not varString or varAny fall back to a
  // hex form.
  std::string prefix;
  if (vt & varByRef) prefix += "ByRef ";
  if (vt & varArray) prefix += "Array ";
  const uint16_t base = vt & (varArray | varByRef) ? vt & varTypeMask : vt;
  static const char* const names[] = {"Empty", "Null",     "Smallint", "Integer", "Single",  "Double",
                                      "Currency", "Date",  "OleStr",   "Dispatch", "Error", "Boolean",
                                      "Variant", "Unknown", "Decimal", "$000F",   "ShortInt", "Byte",
                                      "Word",    "LongWord", "Int64",   "UInt64",  "Int",     "UInt"};
  if (base < std::size(names)) return prefix + names[base];
  if (base == varString) return prefix + "String";
  if (base == varAny) return prefix + "Any";
  return prefix + FormatEx("$%0.4x", base);
}

// Every simple value is stored through here, so m_bits never holds bits above the type's size.
void Variant::SetSimple(uint16_t vt, uint64_t bits) {
  m_vt = vt;
  m_bits = Mask(vt, bits);
}

// True is stored as 0xFFFF, the same pattern FromRecordValue and ChangeType produce.
Variant::Variant(bool b) { SetSimple(varBoolean, b ? 0xFFFF : 0); }
// The float's bit pattern fills the low 32 bits; ToText and ChangeType bit-cast it back.
Variant::Variant(float v) { SetSimple(varSingle, std::bit_cast<uint32_t>(v)); }
Variant::Variant(double v) { SetSimple(varDouble, std::bit_cast<uint64_t>(v)); }
Variant::Variant(std::string_view s) : m_vt(varString), m_text(s) {}
Variant::Variant(std::string&& s) : m_vt(varString), m_text(std::move(s)) {}
Variant::Variant(std::u16string_view s) : m_vt(varOleStr), m_wide(s) {}
Variant::Variant(ComPtr<IUnknown> intf, bool dispatch)
    : m_vt(dispatch ? varDispatch : varUnknown), m_intf(std::move(intf)) {}

Variant Variant::Null() {
  Variant v;
  v.m_vt = varNull;
  return v;
}

Variant Variant::Currency(int64_t scaled) {
  Variant v;
  v.SetSimple(varCurrency, static_cast<uint64_t>(scaled));
  return v;
}

Variant Variant::Date(double dateTime) {
  Variant v;
  v.SetSimple(varDate, std::bit_cast<uint64_t>(dateTime));
  return v;
}

Variant Variant::Error(int32_t code) {
  Variant v;
  v.SetSimple(varError, static_cast<uint32_t>(code));
  return v;
}

Variant Variant::Opaque() {
  Variant v;
  v.m_vt = varAny;
  return v;
}

// Simple types are those whose whole value fits the 8-byte value image: varEmpty through varDate,
// varError, varBoolean and varShortInt through varUInt32.
bool Variant::IsSimpleType(uint16_t vt) { return vt <= varDate || vt == varError || vt == varBoolean || (vt >= varShortInt && vt <= varUInt32); }

bool Variant::IsArrayElementType(uint16_t t) {
  return (t >= varSmallint && t <= varBoolean) || t == varVariant || t == varUnknown || (t >= varShortInt && t <= varUInt32);
}

// Assembles the 8 bytes little-endian and masks to the type's size, so a varByte reads only
// value[0]; any nonzero boolean becomes 0xFFFF.
Variant Variant::FromRecordValue(uint16_t vt, const uint8_t value[8]) {
  if (!IsSimpleType(vt)) throw EVariantError("Invalid variant type " + VarTypeName(vt));
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(value[i]) << (8 * i);
  Variant v;
  v.SetSimple(vt, bits);
  if (vt == varBoolean && v.m_bits) v.m_bits = 0xFFFF;
  return v;
}

void Variant::RecordValue(uint8_t value[8]) const {
  // Non-simple types write eight zero bytes.
  const uint64_t bits = IsSimpleType(m_vt) ? Mask(m_vt, m_bits) : 0;
  for (int i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// The element count is high - low + 1 in 64 bits, so high = low - 1 makes an empty array and
// anything lower throws. Each element starts as its type's zero: an empty wide string, a null
// interface, zero bits, or varEmpty for varVariant.
Variant Variant::Array(uint16_t elementType, int32_t low, int32_t high) {
  if (!IsArrayElementType(elementType)) throw EVariantError("Invalid array element type " + VarTypeName(elementType));
  const int64_t count = static_cast<int64_t>(high) - low + 1;
  if (count < 0) throw EVariantError("Invalid array bounds");
  Variant zero;
  if (elementType == varOleStr) {
    zero = Variant(std::u16string_view());
  } else if (elementType == varUnknown || elementType == varDispatch) {
    zero = Variant(ComPtr<IUnknown>(), elementType == varDispatch);
  } else if (elementType != varVariant) {
    zero.SetSimple(elementType, 0);
  }
  Variant v;
  // The array flag combined with the element code is what the stream writer later copies out as
  // the array's type code.
  v.m_vt = varArray | elementType;
  v.m_array = std::make_shared<ArrayData>();
  v.m_array->low = low;
  v.m_array->items.assign(static_cast<size_t>(count), zero);
  return v;
}

// Integer types other than varError, plus float, currency, date and boolean, count as numeric;
// text never does.
bool Variant::IsNumeric() const {
  return IsIntegerType(m_vt) && m_vt != varError ? true
                                                  : m_vt == varSingle || m_vt == varDouble || m_vt == varCurrency ||
                                                        m_vt == varDate || m_vt == varBoolean;
}

void Variant::CastError(uint16_t to) const {
  throw EVariantError("Could not convert variant of type (" + VarTypeName(m_vt) + ") into type (" + VarTypeName(to) + ")");
}

const Variant::ArrayData& Variant::Arr() const {
  if (!IsArray() || !m_array) throw EVariantError("Variant is not an array");
  return *m_array;
}

// Copy on write: copies of a Variant share one ArrayData, so a shared block is cloned before it
// changes and the other copies keep their elements. Arr() runs first only to throw on a non-array.
Variant::ArrayData& Variant::MutableArr() {
  Arr();
  if (m_array.use_count() > 1) m_array = std::make_shared<ArrayData>(*m_array);
  return *m_array;
}

int32_t Variant::LowBound() const { return Arr().low; }
// HighBound is low + count - 1, so an empty array reports low - 1.
int32_t Variant::HighBound() const { return static_cast<int32_t>(Arr().low + static_cast<int64_t>(Arr().items.size()) - 1); }
int64_t Variant::ElementCount() const { return static_cast<int64_t>(Arr().items.size()); }

const Variant& Variant::GetElement(int32_t index) const {
  const ArrayData& a = Arr();
  // The index is taken relative to low in 64 bits; with low 1 and three items, indexes 1 to 3 are
  // valid.
  const int64_t k = static_cast<int64_t>(index) - a.low;
  if (k < 0 || k >= static_cast<int64_t>(a.items.size())) throw EVariantError("Variant array index out of bounds");
  return a.items[static_cast<size_t>(k)];
}

void Variant::SetElement(int32_t index, const Variant& value) {
  GetElement(index);  // checks the bounds
  // The conversion happens before MutableArr, so a value that cannot be converted throws while the
  // array is still unshared and unchanged.
  Variant converted = ElementType() == varVariant ? value : value.ChangeType(ElementType());
  ArrayData& a = MutableArr();
  a.items[static_cast<size_t>(static_cast<int64_t>(index) - a.low)] = std::move(converted);
}

ComPtr<IUnknown> Variant::AsInterface() const { return m_intf; }

// Empty and null give 0, true gives -1, signed types are sign-extended, and a varUInt64 above
// INT64_MAX goes to u with isUnsigned set. Floats, currency, text and varError return false.
bool Variant::ExactInteger(int64_t& i, uint64_t& u, bool& isUnsigned) const {
  isUnsigned = false;
  if (m_vt == varEmpty || m_vt == varNull) {
    i = 0;
    return true;
  }
  if (m_vt == varBoolean) {
    i = m_bits ? -1 : 0;
    return true;
  }
  if (!IsIntegerType(m_vt) || m_vt == varError) return false;
  if (IsSignedType(m_vt)) {
    i = SignExtend(m_vt, m_bits);
  } else if (m_vt == varUInt64 && m_bits > static_cast<uint64_t>(INT64_MAX)) {
    isUnsigned = true;
    u = m_bits;
  } else {
    i = static_cast<int64_t>(Mask(m_vt, m_bits));
  }
  return true;
}

// Float text uses 7 significant digits for Single and 15 for Double; integer types reach the
// default case and are printed through ExactInteger.
std::string Variant::ToText() const {
  int64_t i = 0;
  uint64_t u = 0;
  bool isU = false;
  switch (m_vt) {
    case varEmpty:
    case varNull: return std::string();
    case varString: return m_text;
    case varOleStr: return Utf16ToUtf8(m_wide);
    case varBoolean: return m_bits ? "True" : "False";
    case varSingle: return FloatToTextGeneral(std::bit_cast<float>(static_cast<uint32_t>(m_bits)), 7);
    case varDouble: return FloatToTextGeneral(std::bit_cast<double>(m_bits), 15);
    case varCurrency: return CurrencyText(static_cast<int64_t>(m_bits));
    case varDate: {
      double dt = std::bit_cast<double>(m_bits);
      try {
        return DateTimeToText(dt);
      } catch (const EConvertError&) {
        // A date that cannot be formatted is reported as a failed cast to string.
        CastError(varString);
      }
    }
    default:
      if (ExactInteger(i, u, isU)) return isU ? std::to_string(u) : std::to_string(i);
      CastError(varString);
  }
}

// Identity, empty, null and text targets are handled first. The source is then reduced to an exact
// integer (i or u) or a double d, and that number is range-checked and stored in the target type.
Variant Variant::ChangeType(uint16_t vt) const {
  if (vt == m_vt) return *this;
  if (vt == varEmpty) return Variant();
  if (vt == varNull) return Null();
  if (vt == varString) return Variant(ToText());
  if (vt == varOleStr) return Variant(m_vt == varString ? Utf8ToUtf16(m_text) : Utf8ToUtf16(ToText()));
  // Non-simple targets, array sources and error codes on either side fail here.
  if (!IsSimpleType(vt) || IsArray() || m_vt == varError || vt == varError) CastError(vt);

  // The source as a number: an exact integer or a double.
  bool isInt = false, isU = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool boolValue = false;
  if (ExactInteger(i, u, isU)) {
    isInt = true;
  } else if (m_vt == varSingle) {
    d = std::bit_cast<float>(static_cast<uint32_t>(m_bits));
  } else if (m_vt == varDouble || m_vt == varDate) {
    d = std::bit_cast<double>(m_bits);
  } else if (m_vt == varCurrency) {
    if (vt == varCurrency) return *this;
    d = static_cast<double>(static_cast<int64_t>(m_bits)) / kCurrencyScale;
  } else if (IsText()) {
    const std::string text = m_vt == varString ? m_text : Utf16ToUtf8(m_wide);
    TextNumber n;
    // Boolean words are tried before numbers and give -1 or 0, as a boolean source does.
    if (ParseBoolText(text, boolValue)) {
      isInt = true;
      i = boolValue ? -1 : 0;
    } else if (ParseNumber(text, n)) {
      isInt = n.isInt;
      isU = n.isUnsigned;
      i = n.i;
      u = n.u;
      d = n.d;
    } else if (vt == varDate && TryTextToDateTime(text, d)) {
      isInt = false;
    } else {
      CastError(vt);
    }
  } else {
    CastError(vt);
  }

  Variant r;
  if (vt == varBoolean) {
    // Any nonzero source, including a fraction such as 0.5, gives true.
    r.SetSimple(varBoolean, (isInt ? (isU ? u != 0 : i != 0) : d != 0) ? 0xFFFF : 0);
    return r;
  }
  if (vt == varSingle || vt == varDouble || vt == varDate) {
    const double v = isInt ? (isU ? static_cast<double>(u) : static_cast<double>(i)) : d;
    if (vt == varSingle) {
      // Finite values beyond float range throw; infinities and NaN pass through as floats.
      if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) CastError(vt);
      return Variant(static_cast<float>(v));
    }
    r.SetSimple(vt, std::bit_cast<uint64_t>(v));
    return r;
  }
  if (vt == varCurrency) {
    // The double product is always range-checked, so 1e15 fails because scaling takes it past the
    // int64 range.
    double scaled = isInt ? (isU ? static_cast<double>(u) : static_cast<double>(i)) * kCurrencyScale : d * kCurrencyScale;
    scaled = std::nearbyint(scaled);
    if (!std::isfinite(scaled) || scaled < -9.2233720368547758e18 || scaled >= 9.2233720368547758e18) CastError(vt);
    // Integers small enough to scale exactly skip the double, so 123456789012345 becomes exactly
    // 1234567890123450000 rather than its nearest double.
    if (isInt && !isU && i > INT64_MIN / kCurrencyScale && i < INT64_MAX / kCurrencyScale)
      return Currency(i * kCurrencyScale);
    return Currency(static_cast<int64_t>(scaled));
  }
  // An integer type: fractions round to the nearest integer, halves to even.
  int64_t lo;
  uint64_t hi;
  RangeOf(vt, lo, hi);
  if (!isInt) {
    const double rd = std::nearbyint(d);
    // The limits are -2^63 and 2^64 as doubles; values from 2^63 upward are kept in u for the
    // unsigned check below.
    if (!std::isfinite(rd) || rd < -9.2233720368547758e18 || rd >= 1.8446744073709552e19) CastError(vt);
    if (rd >= 9.2233720368547758e18) {
      isU = true;
      u = static_cast<uint64_t>(rd);
    } else {
      i = static_cast<int64_t>(rd);
    }
  }
  if (isU) {
    if (u > hi) CastError(vt);
    r.SetSimple(vt, u);
  } else {
    // Negative values are checked against lo and non-negative ones against hi, so 300 into varByte
    // or -1 into varWord throws.
    if (i < lo || (i >= 0 && static_cast<uint64_t>(i) > hi)) CastError(vt);
    // Negative values keep their two's complement bits and SetSimple masks them, so -1 as
    // varShortInt stores 0xFF.
    r.SetSimple(vt, static_cast<uint64_t>(i));
  }
  return r;
}

// The text accessors skip conversion when the variant already holds that form; the others go
// through ChangeType and read the raw bits, so they throw the same errors.
std::string Variant::AsString() const { return m_vt == varString ? m_text : ToText(); }
std::u16string Variant::AsWideString() const { return m_vt == varOleStr ? m_wide : Utf8ToUtf16(ToText()); }
bool Variant::AsBoolean() const { return ChangeType(varBoolean).m_bits != 0; }
int32_t Variant::AsInteger() const { return static_cast<int32_t>(ChangeType(varInteger).m_bits); }
int64_t Variant::AsInt64() const { return static_cast<int64_t>(ChangeType(varInt64).m_bits); }
uint32_t Variant::AsUInt32() const { return static_cast<uint32_t>(ChangeType(varLongWord).m_bits); }
double Variant::AsDouble() const { return std::bit_cast<double>(ChangeType(varDouble).m_bits); }
uint64_t Variant::AsUInt64() const { return ChangeType(varUInt64).m_bits; }
int64_t Variant::AsCurrency() const { return static_cast<int64_t>(ChangeType(varCurrency).m_bits); }

// Equality is exact and type-sensitive: Integer 1 and Int64 1 differ, and arrays match by shared
// block or by equal low bound and element-wise equality.
bool operator==(const Variant& a, const Variant& b) {
  if (a.m_vt != b.m_vt) return false;
  if (a.IsArray()) return a.m_array == b.m_array || (a.m_array->low == b.m_array->low && a.m_array->items == b.m_array->items);
  switch (a.m_vt) {
    case varString: return a.m_text == b.m_text;
    case varOleStr: return a.m_wide == b.m_wide;
    case varUnknown:
    case varDispatch: return a.m_intf == b.m_intf;
    default: return a.m_bits == b.m_bits;
  }
}

// ---------------------------------------------------------------------------------------
// VARIANT records

VARIANT VariantToOle(const Variant& v) {
  // Text of either kind becomes a newly allocated BSTR, interfaces pass their reference into the
  // record, and simple values copy their 8-byte image into llVal under the same type code; arrays
  // and other types throw.
  VARIANT r;
  VariantInit(&r);
  const uint16_t vt = v.VarType();
  if (vt == varString || vt == varOleStr) {
    const std::u16string w = v.AsWideString();
    r.bstrVal = SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
    r.vt = VT_BSTR;
  } else if (vt == varUnknown || vt == varDispatch) {
    ComPtr<IUnknown> intf = v.AsInterface();
    // AsInterface returns a ComPtr copy holding its own reference; Detach hands that reference to
    // the record, and the holder of the record must release it.
    r.punkVal = intf.Detach();
    r.vt = vt;
  } else if (Variant::IsSimpleType(vt)) {
    uint8_t bytes[8];
    v.RecordValue(bytes);
    std::memcpy(&r.llVal, bytes, 8);
    r.vt = vt;
  } else {
    throw EVariantError("A variant of type (" + VarTypeName(vt) + ") cannot be passed on");
  }
  return r;
}

Variant VariantFromOle(const VARIANT& v) {
  // Reads the same three shapes back; non-simple type codes throw.
  if (v.vt == VT_BSTR) return Variant(BstrView(v.bstrVal));
  if (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) return Variant(ComPtr<IUnknown>(v.punkVal), v.vt == VT_DISPATCH);
  if (!Variant::IsSimpleType(v.vt)) throw EVariantError("A variant of type (" + VarTypeName(v.vt) + ") cannot be taken");
  uint8_t bytes[8];
  std::memcpy(bytes, &v.llVal, 8);
  return Variant::FromRecordValue(v.vt, bytes);
}

// ---------------------------------------------------------------------------------------
// Stream record

struct VariantStreamAccess {
  // Simple values use the fixed 21-byte record. Other values write the 5-byte header with the full
  // type code, then an array, a length-prefixed UTF-16 text or a length-prefixed UTF-8 text. False
  // means some value had no stream form.
  static bool Write(const Variant& v, TStream& s) {
    uint8_t simple[kSimpleVariantRecord];
    if (SimpleRecord(v, simple)) {
      s.WriteBuffer(simple, sizeof simple);
      return true;
    }
    const uint16_t vt = v.m_vt;
    const uint8_t header[5] = {127, static_cast<uint8_t>(vt), static_cast<uint8_t>(vt >> 8), 0, 0};
    s.WriteBuffer(header, sizeof header);
    if (v.IsArray()) {
      // Arrays are written as one dimension with low and high bounds, then the type code again,
      // then each element as a full record of its own.
      StreamWriteInt(s, 1);
      StreamWriteInt(s, v.LowBound());
      StreamWriteInt(s, v.HighBound());
      const uint8_t code[2] = {static_cast<uint8_t>(vt), static_cast<uint8_t>(vt >> 8)};
      s.WriteBuffer(code, 2);
      bool ok = true;
      // Write runs before && so every element is written even after one fails; the failure is
      // still returned.
      for (const Variant& e : v.m_array->items) ok = Write(e, s) && ok;
      return ok;
    }
    if (vt == varOleStr) {
      StreamWriteWStr(s, v.m_wide);
      return true;
    }
    if (vt == varString) {
      // Texts of INT32_MAX bytes or more throw instead of writing a truncated 32-bit length.
      if (v.m_text.size() > static_cast<size_t>(INT32_MAX - 1)) throw EWriteError("Stream write error, text too long");
      StreamWriteInt(s, static_cast<int32_t>(v.m_text.size()));
      // An empty text is only its zero length; the reader reads nothing more when the length is 0.
      if (!v.m_text.empty()) StreamWriteStr(s, v.m_text, kStrNoCount);
      return true;
    }
    return false;
  }

  // The header, then the VARIANT record: the type code, six zero bytes, the value.
  static bool SimpleRecord(const Variant& v, uint8_t* out) {
    const uint16_t vt = v.m_vt;
    if (!Variant::IsSimpleType(vt)) return false;
    // Together with the 8 value bytes, this writes 13 + 8 = 21 bytes, so out must hold that many.
    const uint8_t head[13] = {127, static_cast<uint8_t>(vt), static_cast<uint8_t>(vt >> 8), 0, 0,
                              static_cast<uint8_t>(vt), static_cast<uint8_t>(vt >> 8)};
    std::memcpy(out, head, sizeof head);
    v.RecordValue(out + sizeof head);
    return true;
  }

  static bool Read(TStream& s, Variant& out, int depth) {
    const int64_t remaining = s.Remaining();
    // A negative Remaining means the size is unknown and skips this check; a known stream with
    // fewer than 5 bytes fails before reading.
    if (remaining >= 0 && remaining < 5) return false;
    uint8_t header[5];
    if (s.Read(header, 5) != 5 || header[0] != 127) return false;
    const uint16_t vt = static_cast<uint16_t>(header[1] | (header[2] << 8));
    if (vt & varByRef) return false;
    if (vt & varArray) return ReadArray(s, out, depth);
    if (vt == varOleStr) {
      int32_t n = 0;
      // The length counts bytes, so it must be even; the bytes are paired little-endian into
      // UTF-16 units.
      if (!StreamReadInt(s, n) || n < 0 || n % 2 != 0) return false;
      std::string bytes;
      if (!StreamReadBytes(s, n, bytes)) return false;
      std::u16string w(bytes.size() / 2, u'\0');
      for (size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
      out = Variant(std::move(w));
      return true;
    }
    if (vt == varString) {
      int32_t n = 0;
      if (!StreamReadInt(s, n) || n < 0) return false;
      std::string bytes;
      // A nonzero length is followed by that many bytes plus one terminator byte, which is read
      // and then dropped.
      if (n > 0 && !StreamReadBytes(s, static_cast<int64_t>(n) + 1, bytes)) return false;
      if (n > 0) bytes.pop_back();  // the NUL behind the text
      out = Variant(std::move(bytes));
      return true;
    }
    if (!Variant::IsSimpleType(vt)) return false;
    uint8_t record[16];
    // The 16-byte record holds the type copy and six padding bytes, and its value starts at offset
    // 8.
    if (s.Read(record, 16) != 16) return false;
    // The header's code decides; the record's copy of it is not trusted.
    out = Variant::FromRecordValue(vt, record + 8);
    return true;
  }

  static bool ReadArray(TStream& s, Variant& out, int depth) {
    // Nesting at kMaxVariantDepth or deeper is refused, so nested arrays cannot recurse without
    // bound.
    if (depth >= kMaxVariantDepth) return false;
    int32_t dims = 0, low = 0, high = 0;
    uint8_t code[2];
    if (!StreamReadInt(s, dims) || !StreamReadInt(s, low) || !StreamReadInt(s, high) || s.Read(code, 2) != 2) return false;
    // The element type is the code with its flags masked off, and only one-dimensional arrays are
    // accepted.
    const uint16_t elementType = static_cast<uint16_t>(code[0] | (code[1] << 8)) & varTypeMask;
    if (dims != 1 || !Variant::IsArrayElementType(elementType)) return false;
    const int64_t count = static_cast<int64_t>(high) - low + 1;
    if (count < 0) return false;
    // The smallest element that reads is 9 bytes (an empty text record).
    constexpr int64_t kMinElement = 9;
    const int64_t remaining = s.Remaining();
    // Counts that could not fit in the bytes left are refused, so bounds such as 0 to INT32_MAX
    // cannot force a huge allocation; the reserve is capped at 65536 for streams of unknown size.
    if (remaining >= 0 && count > remaining / kMinElement) return false;
    auto data = std::make_shared<Variant::ArrayData>();
    data->low = low;
    data->items.reserve(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)));
    for (int64_t k = 0; k < count; ++k) {
      Variant e;
      if (!Read(s, e, depth + 1)) return false;
      // Elements of another type are converted to the element type; a conversion that fails with
      // EConvertError rejects the whole array.
      if (elementType != varVariant && e.VarType() != elementType) {
        try {
          e = e.ChangeType(elementType);
        } catch (const EConvertError&) {
          return false;
        }
      }
      data->items.push_back(std::move(e));
    }
    // out is assigned only after every element has been read, so a failed read leaves it
    // unchanged.
    Variant r;
    r.m_vt = varArray | elementType;
    r.m_array = std::move(data);
    out = std::move(r);
    return true;
  }
};

// Both write entry points do the same thing and differ only in argument order.
bool WriteVariantToStream(const Variant& v, TStream& s) { return VariantStreamAccess::Write(v, s); }
bool StreamWriteVariant(TStream& s, const Variant& v) { return VariantStreamAccess::Write(v, s); }
bool SimpleVariantRecord(const Variant& v, uint8_t out[kSimpleVariantRecord]) { return VariantStreamAccess::SimpleRecord(v, out); }
bool ReadVariantFromStream(TStream& s, Variant& v) { return VariantStreamAccess::Read(s, v, 0); }

// ---------------------------------------------------------------------------------------
// Arithmetic and comparison

namespace {

enum class NumKind { Int, Real, Cur, Date };

struct Num {
  NumKind kind = NumKind::Int;
  bool narrow = true;  // an integer of a 32-bit (or smaller) type
  int64_t i = 0;       // Int; Cur scaled by 10000
  double d = 0;        // Real, Date

  double Real() const {
    // Currency is unscaled here, so 15000 gives 1.5; booleans and empty are already integers.
    return kind == NumKind::Int ? static_cast<double>(i) : kind == NumKind::Cur ? static_cast<double>(i) / kCurrencyScale : d;
  }
};

// Empty is integer 0 and true is -1; text is parsed as a double, and UInt64 values above INT64_MAX
// become doubles because i cannot hold them. Types without a numeric form throw.
Num ToNum(const Variant& v) {
  Num n;
  const uint16_t vt = v.VarType();
  switch (vt) {
    case varEmpty: return n;
    case varBoolean: n.i = v.AsBoolean() ? -1 : 0; return n;
    case varSingle:
    case varDouble: n.kind = NumKind::Real; n.d = v.AsDouble(); return n;
    case varDate: n.kind = NumKind::Date; n.d = v.AsDouble(); return n;
    case varCurrency: n.kind = NumKind::Cur; n.i = v.AsCurrency(); return n;
    case varInt64:
    case varUInt64:
    case varLongWord:
    case varUInt32:
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varInt32:
      if (vt == varUInt64 && v.AsUInt64() > static_cast<uint64_t>(INT64_MAX)) {
        n.kind = NumKind::Real;
        n.d = static_cast<double>(v.AsUInt64());
        return n;
      }
      n.i = v.AsInt64();
      // Only types whose range fits int32 stay narrow, so LongWord and UInt32 are wide despite
      // being 32 bits.
      n.narrow = vt != varInt64 && vt != varUInt64 && vt != varLongWord && vt != varUInt32;
      return n;
    case varString:
    case varOleStr: n.kind = NumKind::Real; n.d = v.AsDouble(); return n;
    default:
      throw EVariantError("Invalid variant operation on type (" + VarTypeName(vt) + ")");
  }
}

Variant FromInt(int64_t i, bool narrow) {
  // A result stays 32-bit only when both operands were narrow and it fits; Integer 2147483647 + 1
  // becomes a 64-bit 2147483648.
  if (narrow && i >= INT32_MIN && i <= INT32_MAX) return Variant(static_cast<int32_t>(i));
  return Variant(i);
}

enum class Op { Add, Sub, Mul };

Variant Arith(const Variant& a, const Variant& b, Op op) {
  // Null wins over everything. Pure integers use checked int64 arithmetic, and currency mixed only
  // with integers uses 128-bit scaled arithmetic; everything else, and any integer or currency
  // overflow, falls through to double.
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  const Num x = ToNum(a), y = ToNum(b);
  const bool anyReal = x.kind == NumKind::Real || y.kind == NumKind::Real;
  const bool anyDate = x.kind == NumKind::Date || y.kind == NumKind::Date;
  const bool anyCur = x.kind == NumKind::Cur || y.kind == NumKind::Cur;
  if (!anyReal && !anyDate && !anyCur) {
    int64_t r = 0;
    const bool overflow = op == Op::Add   ? __builtin_add_overflow(x.i, y.i, &r)
                          : op == Op::Sub ? __builtin_sub_overflow(x.i, y.i, &r)
                                          : __builtin_mul_overflow(x.i, y.i, &r);
    // On overflow the code falls to the double path below instead of wrapping.
    if (!overflow) return FromInt(r, x.narrow && y.narrow);
  } else if (anyCur && !anyReal && !anyDate) {
    // Currency with integers or Currency: scaled integer arithmetic.
    const bool cx = x.kind == NumKind::Cur, cy = y.kind == NumKind::Cur;
    const __int128 sx = cx ? x.i : static_cast<__int128>(x.i) * kCurrencyScale;
    const __int128 sy = cy ? y.i : static_cast<__int128>(y.i) * kCurrencyScale;
    // Currency times currency divides one scale out: 15000 * 20000 / 10000 = 30000, so 1.5 * 2 =
    // 3. Currency times integer needs no division: 15000 * 3 = 45000.
    const __int128 r = op == Op::Add   ? sx + sy
                       : op == Op::Sub ? sx - sy
                       : cx && cy      ? sx * sy / kCurrencyScale
                                       : static_cast<__int128>(x.i) * y.i;  // one side is scaled
    if (r >= INT64_MIN && r <= INT64_MAX) return Variant::Currency(static_cast<int64_t>(r));
  }
  const double dx = x.Real(), dy = y.Real();
  const double r = op == Op::Add ? dx + dy : op == Op::Sub ? dx - dy : dx * dy;
  // A date plus or minus a number stays a date; date minus date, and any product, give a plain
  // double.
  if (anyDate && op != Op::Mul && !(op == Op::Sub && x.kind == NumKind::Date && y.kind == NumKind::Date))
    return Variant::Date(r);
  return Variant(r);
}

bool IsTextOrEmpty(const Variant& v) { return v.IsText() || v.IsEmpty(); }

}  // namespace

Variant VarAdd(const Variant& a, const Variant& b) {
  // Concatenates when one side is text and the other is text or empty, as wide text if either side
  // is UTF-16; text with a number goes to arithmetic, where the text is parsed as a double.
  if ((a.IsText() && IsTextOrEmpty(b)) || (b.IsText() && IsTextOrEmpty(a))) {
    if (a.VarType() == varOleStr || b.VarType() == varOleStr) return Variant(a.AsWideString() + b.AsWideString());
    return Variant(a.AsString() + b.AsString());
  }
  return Arith(a, b, Op::Add);
}

Variant VarSub(const Variant& a, const Variant& b) { return Arith(a, b, Op::Sub); }
Variant VarMul(const Variant& a, const Variant& b) { return Arith(a, b, Op::Mul); }

Variant VarDiv(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  // Both operands are converted before the zero check, so an unusable type throws its own error
  // first. The quotient is always a double, and 0/0 throws too.
  const double dy = ToNum(b).Real();
  const double dx = ToNum(a).Real();
  if (dy == 0) throw EVariantError("Division by zero");
  return Variant(dx / dy);
}

Variant VarNeg(const Variant& a) {
  if (a.IsNull()) return a;
  const Num x = ToNum(a);
  switch (x.kind) {
    case NumKind::Int:
      // INT64_MIN has no int64 negation, so it becomes a double; a narrow INT32_MIN negates to a
      // 64-bit 2147483648 through FromInt.
      if (x.i == INT64_MIN) return Variant(-static_cast<double>(x.i));
      return FromInt(-x.i, x.narrow);
    case NumKind::Cur:
      if (x.i == INT64_MIN) return Variant(-x.Real());
      return Variant::Currency(-x.i);
    case NumKind::Date: return Variant::Date(-x.d);
    default: return Variant(-x.d);
  }
}

int VarCompare(const Variant& a, const Variant& b) {
  // Null sorts below every other value, and two nulls are equal.
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : a.IsNull() ? -1 : 1;
  if ((a.IsText() && IsTextOrEmpty(b)) || (b.IsText() && IsTextOrEmpty(a))) {
    // Text compares as UTF-8 bytes through std::string::compare, so "10" sorts before "9".
    const int c = a.AsString().compare(b.AsString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  const Num x = ToNum(a), y = ToNum(b);
  // Integers compare exactly with integers, and currencies with currencies; other mixes, integer
  // against currency included, compare as doubles.
  if (x.kind == NumKind::Int && y.kind == NumKind::Int) return x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
  if (x.kind == NumKind::Cur && y.kind == NumKind::Cur) return x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
  const double dx = x.Real(), dy = y.Real();
  // NaN has no order, so it throws instead of returning a result.
  if (std::isnan(dx) || std::isnan(dy)) throw EVariantError("Invalid floating point comparison");
  return dx < dy ? -1 : dx > dy ? 1 : 0;
}
