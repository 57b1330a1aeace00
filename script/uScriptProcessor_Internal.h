// What the files of the program model and machine share and nobody else needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "uScriptProcessor.h"

// ---------------------------------------------------------------------------------------
// The model

// A value as it is stored: texts as 8-bit text.
inline Variant Storable(const Variant& v) {
  if (v.VarType() == varOleStr) return Variant(v.AsString());
  return v;
}

// Functions and libraries are owned lists of lower-cased names: one lookup and one
// index check serve both.
inline HRESULT IndexOfLowerName(const TNameIndex& index, std::string_view name, int32_t* pIndex) {
  // The compiler asks mostly with names that are lower case already: no copy for those.
  const bool lower = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const int32_t i = lower ? index.Find(name) : index.Find(LowerName(name));
  if (pIndex) *pIndex = i;
  return i < 0 ? E_INVALIDARG : S_OK;
}

template <class List, class T>
HRESULT ItemAtIndex(const List& list, int32_t index, T*& item) {
  if (index < 0 || index >= list.Count()) {
    item = nullptr;
    return E_INVALIDARG;
  }
  item = list.Item(index);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// The machine

// Stop requests travel as this, past every handler, to the outermost run.
struct TVMStop {};

// The machine's code (Decode, Fuse) and the loop that runs it (Execute) share the
// layout of the handler tables.

// The kind of a value that a fused run pushes.
enum : uint8_t { kFromGlobal, kFromParam, kFromConstant };
// The fused handlers, in the order of Handlers: first operand pushed or on the stack,
// each with the result pushed, stored or jumped on; then a push and a store into a
// global, and a push and a store into the function's result.
enum : int { kFusedFromSource = 0, kFusedFromStack = 3, kFusedMove = 6, kFusedResult = 7, kFusedDoubles = 8 };
enum : int { kTailPush = 0, kTailStore = 1, kTailJump = 2 };

// Then the handlers of one operation on two Doubles: ADD, SUB, MUL and DIV with
// kArithHandlers each (for each pair of kinds pushed or stored, then for each kind
// beside the stack's top pushed or stored), then the comparisons with kCompareHandlers
// (the same, each also jumped on).
constexpr int kArithHandlers = 9 * 2 + 3 * 2;
constexpr int kCompareHandlers = 9 * 3 + 3 * 3;
// Then those of "x op1 y op2 z" on three pushed numbers, op1 ADD, SUB, MUL or DIV on
// reals: jumped on with op2 a comparison (by op1, then op2), and pushed or stored with
// op2 AND, OR or XOR (by op1, then op2, then pushed or stored).
constexpr int kFusedConditions = kFusedDoubles + 4 * kArithHandlers + 6 * kCompareHandlers;
constexpr int kFusedRounded = kFusedConditions + 4 * 6;
constexpr int kFusedCount = kFusedRounded + 4 * 3 * 2;
