// Variant: the universal value of the program (script values, CSV fields, setting
// defaults), its conversions and its self-describing stream record.
//
// A Variant holds a 16-bit type code (the OLE VARIANT codes) and its value. Texts are
// 8-bit texts (varString, UTF-8 bytes) or wide texts (varOleStr, UTF-16). Arrays are
// one-dimensional, of one element type, with an Int32 low bound; copies are cheap and
// independent (copy on write).
//
// Conversions (AsString, AsInteger, ..., ChangeType) follow the platform's Variant rules
// that the program relies on: numbers become text in decimal with "." as decimal mark
// (doubles with up to 15 significant digits, "1E15" past that), Booleans "True"/"False";
// texts are read as numbers with "." as decimal mark (blanks around them allowed;
// integers also as "$1F" or "0x1F"), as Booleans from "true"/"false" in any letter case or
// from a number (0 is false), and a text that holds a fraction rounds to the nearest
// integer (halves to even). True is -1 as a number. Empty and Null convert to "", 0 and
// false. What cannot be converted (another text, an array, an interface, an error code,
// a value out of range) raises EVariantError, an EConvertError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ComBase.h"
#include "ComDispatch.h"
#include "Stream.h"
#include "uKLTString.h"

enum : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varCurrency = 6,  // Int64 scaled by 10000
  varDate = 7,      // double, days since 1899-12-30
  varOleStr = 8,
  varDispatch = 9,
  varError = 10,
  varBoolean = 11,
  varVariant = 12,  // element type of an array of Variants
  varUnknown = 13,
  varShortInt = 16,
  varByte = 17,
  varWord = 18,
  varLongWord = 19,
  varInt64 = 20,
  varUInt64 = 21,
  varInt32 = 22,   // VT_INT
  varUInt32 = 23,  // VT_UINT
  varString = 0x0100,
  varAny = 0x0101,  // an opaque value
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
};

class EVariantError : public EConvertError {
 public:
  using EConvertError::EConvertError;
};

// "Integer", "OleStr", "Array Variant", ...
std::string VarTypeName(uint16_t vt);

class Variant {
 public:
  Variant() = default;
  Variant(bool b);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Variant(T v) {
    if constexpr (std::is_signed_v<T>) {
      SetSimple(sizeof(T) == 1 ? varShortInt : sizeof(T) == 2 ? varSmallint : sizeof(T) == 4 ? varInteger : varInt64,
                static_cast<uint64_t>(static_cast<int64_t>(v)));
    } else {
      SetSimple(sizeof(T) == 1 ? varByte : sizeof(T) == 2 ? varWord : sizeof(T) == 4 ? varLongWord : varUInt64,
                static_cast<uint64_t>(v));
    }
  }
  Variant(float v);
  Variant(double v);
  Variant(const char* s) : Variant(std::string_view(s ? s : "")) {}
  Variant(std::string_view s);
  Variant(const std::string& s) : Variant(std::string_view(s)) {}
  Variant(std::string&& s);
  Variant(std::u16string_view s);
  Variant(const std::u16string& s) : Variant(std::u16string_view(s)) {}
  Variant(const char16_t* s) : Variant(std::u16string_view(s ? s : u"")) {}
  explicit Variant(ComPtr<IUnknown> intf, bool dispatch = false);

  static Variant Null();
  static Variant Currency(int64_t scaled);  // value x 10000
  static Variant Date(double dateTime);
  static Variant Error(int32_t code);
  static Variant Opaque();  // varAny: a value that has no stream form
  // A simple type (varEmpty to varDate, varError, varBoolean, varShortInt to varUInt32)
  // from the 8 value bytes of a VARIANT record; EVariantError for other codes.
  static Variant FromRecordValue(uint16_t vt, const uint8_t value[8]);
  // An array of Count = High - Low + 1 elements (High = Low - 1 is the empty array),
  // each the zero of ElementType (Empty for varVariant). ElementType is varVariant or a
  // type an OLE array can hold: varSmallint .. varOleStr, varDispatch .. varBoolean,
  // varUnknown, varShortInt .. varUInt32. EVariantError otherwise.
  static Variant Array(uint16_t elementType, int32_t low, int32_t high);
  static bool IsArrayElementType(uint16_t elementType);
  static bool IsSimpleType(uint16_t vt);

  uint16_t VarType() const { return m_vt; }
  bool IsEmpty() const { return m_vt == varEmpty; }
  bool IsNull() const { return m_vt == varNull; }
  bool IsArray() const { return (m_vt & varArray) != 0; }
  bool IsText() const { return m_vt == varString || m_vt == varOleStr; }
  bool IsNumeric() const;  // integers, floating point, currency, date, Boolean

  // The 8 value bytes of a simple type as in a VARIANT record (unused bytes 0).
  void RecordValue(uint8_t value[8]) const;

  std::string AsString() const;
  std::u16string AsWideString() const;
  bool AsBoolean() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint32_t AsUInt32() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  int64_t AsCurrency() const;  // scaled by 10000
  ComPtr<IUnknown> AsInterface() const;  // null unless varUnknown / varDispatch
  // This value as a Variant of type Vt (a simple type, varOleStr or varString).
  Variant ChangeType(uint16_t vt) const;

  // Arrays; EVariantError for a non-array or an index outside the bounds.
  uint16_t ElementType() const { return m_vt & varTypeMask; }
  int32_t LowBound() const;
  int32_t HighBound() const;
  int64_t ElementCount() const;
  const Variant& GetElement(int32_t index) const;
  // Converted to the element type unless the array holds Variants.
  void SetElement(int32_t index, const Variant& value);

  // Same type and same value (texts byte for byte, arrays element by element).
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  struct ArrayData {
    int32_t low = 0;
    std::vector<Variant> items;
  };

  void SetSimple(uint16_t vt, uint64_t bits);  // keeps only the bytes the type uses
  const ArrayData& Arr() const;
  ArrayData& MutableArr();
  // Integer value of a type with an exact integer form; false for other types.
  bool ExactInteger(int64_t& i, uint64_t& u, bool& isUnsigned) const;
  [[noreturn]] void CastError(uint16_t to) const;
  std::string ToText() const;
  friend struct VariantStreamAccess;

  uint16_t m_vt = varEmpty;
  uint64_t m_bits = 0;  // the value bytes of a simple type, little-endian
  std::string m_text;   // varString
  std::u16string m_wide;  // varOleStr
  std::shared_ptr<ArrayData> m_array;
  ComPtr<IUnknown> m_intf;
};

// Arithmetic and comparison of Variants, as the script machine and the expression
// evaluator use them.
//  - A Null operand makes the result Null; Empty counts as 0 (or "" beside a text).
//  - VarAdd of two texts concatenates (an OleStr in either gives an OleStr). Otherwise
//    texts are read as numbers (a Double), Booleans count -1 and 0.
//  - Integers stay Integer while both sides are 32-bit types and the result fits, then
//    Int64, then Double. A Double on either side gives a Double; Currency with integers
//    or Currency stays Currency. A Date plus or minus a number is a Date; Date minus
//    Date is a Double.
//  - VarDiv is the real division: always a Double; a zero divisor raises EVariantError.
// What is no number (another text, an array, an interface, an error code) raises
// EVariantError.
Variant VarAdd(const Variant& a, const Variant& b);
Variant VarSub(const Variant& a, const Variant& b);
Variant VarMul(const Variant& a, const Variant& b);
Variant VarDiv(const Variant& a, const Variant& b);
Variant VarNeg(const Variant& a);
// -1, 0 or 1. Two texts compare byte by byte (case-sensitive); a text beside a number is
// read as a number; Empty is 0 or ""; Null equals Null and is less than anything else.
// EVariantError for what does not compare (arrays, interfaces, a NaN, a text that is no
// number beside a number).
int VarCompare(const Variant& a, const Variant& b);

// The 16-byte VARIANT of late-bound calls. varString texts travel as VT_BSTR; the result
// owns its string or interface reference and is freed with VariantClear. Arrays, varAny
// and references do not cross: EVariantError.
VARIANT VariantToOle(const Variant& v);
Variant VariantFromOle(const VARIANT& v);

// The Variant record: the byte 127, the Int16 type code, two zero bytes, then the payload
// (simple types: the 16-byte VARIANT record; texts: a count and the bytes; arrays: the
// bounds and every element as a record of its own). Returns false after the 5-byte
// header for a value that has no stream form (interfaces, varAny), and for an array with
// such an element (the other elements are still written).
bool WriteVariantToStream(const Variant& v, TStream& s);
bool StreamWriteVariant(TStream& s, const Variant& v);
// The whole record of a simple type (the header and the VARIANT record) into Out, for
// writers that gather many records into one buffer; false, writing nothing, for any
// other type.
inline constexpr size_t kSimpleVariantRecord = 5 + 16;
bool SimpleVariantRecord(const Variant& v, uint8_t out[kSimpleVariantRecord]);

// Reads one record into V. False, without raising, for every record it cannot take: a
// wrong tag, a reference or unknown type, a negative or odd count, fewer bytes than
// counted, an array deeper than kMaxVariantDepth or with more elements than the stream
// can hold, an element that does not convert to the array's type. With fewer than 5
// bytes left nothing is read; otherwise what was read stays consumed. V changes only
// when the result is true.
inline constexpr int kMaxVariantDepth = 16;
bool ReadVariantFromStream(TStream& s, Variant& v);
