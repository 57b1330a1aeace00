// What the files of the program model and machine share and nobody else needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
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

// The kind of a value that a fused run pushes; for the first operand of a fused handler
// also the stack's top, where a run that begins with an operation finds it.
constexpr uint8_t kFromGlobal = 0, kFromParam = 1, kFromConstant = 2, kOnStack = 3;
// What a fused run does with its result.
constexpr int kTailPush = 0, kTailStore = 1, kTailJump = 2;

// The fused handlers, in the order of Execute's table: first the general ones, first
// operand pushed (from a source) or on the stack, each with the result pushed, stored or
// jumped on; then a push and a store into a global, and a push and a store into the
// function's result.
constexpr int kFusedFromSource = 0, kFusedFromStack = 3, kFusedMove = 6, kFusedResult = 7, kFusedDoubles = 8;

// The general fused handlers as X(name, index): Execute's label fused_<name> and the
// place in the table that Fuse picks it by. Execute makes their part of the table from
// this list; the build holds the list to the indexes entry by entry.
#define TF_VM_GENERAL_HANDLERS(X)                                                                       \
  X(push, kFusedFromSource + kTailPush) X(store, kFusedFromSource + kTailStore)                        \
  X(jump, kFusedFromSource + kTailJump) X(stack_push, kFusedFromStack + kTailPush)                     \
  X(stack_store, kFusedFromStack + kTailStore) X(stack_jump, kFusedFromStack + kTailJump)              \
  X(move, kFusedMove) X(result, kFusedResult)

namespace vm_detail {
#define TF_VM_GENERAL_INDEX(name, index) index,
inline constexpr int kGeneralIndexes[] = {TF_VM_GENERAL_HANDLERS(TF_VM_GENERAL_INDEX)};
#undef TF_VM_GENERAL_INDEX
constexpr bool GeneralListInOrder() {
  if (std::size(kGeneralIndexes) != kFusedDoubles) return false;
  for (size_t i = 0; i < std::size(kGeneralIndexes); ++i)
    if (kGeneralIndexes[i] != static_cast<int>(i)) return false;
  return true;
}
}  // namespace vm_detail
static_assert(vm_detail::GeneralListInOrder(),
              "TF_VM_GENERAL_HANDLERS must list the general fused handlers in the order of their indexes");

// Then the fast handlers of one operation on two Doubles: ADD, SUB, MUL and DIV with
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

// The fast handler of a fused run, or -1: of Op1 on two Doubles when Op2 is 0, the
// first operand of Kind1 (kOnStack: on the stack) and the second of Kind2; of "x op1 y
// op2 z" on three pushed numbers otherwise, whatever their kinds.
constexpr int FastHandler(uint8_t op1, uint8_t op2, uint8_t kind1, uint8_t kind2, int tail) {
  constexpr uint8_t kArith[] = {opADD, opSUB, opMUL, opDIV};
  constexpr uint8_t kCompare[] = {opEQU, opLTH, opLTE, opGTH, opGTE, opNEQ};
  constexpr uint8_t kLogic[] = {opAND, opOR, opXOR};
  const bool onStack = kind1 == kOnStack;
  if (!op2) {
    for (int k = 0; k < 4; ++k)
      if (op1 == kArith[k]) {
        if (tail == kTailJump) return -1;
        return kFusedDoubles + k * kArithHandlers + (onStack ? 18 + kind2 * 2 : (kind1 * 3 + kind2) * 2) + tail;
      }
    for (int k = 0; k < 6; ++k)
      if (op1 == kCompare[k])
        return kFusedDoubles + 4 * kArithHandlers + k * kCompareHandlers +
               (onStack ? 27 + kind2 * 3 : (kind1 * 3 + kind2) * 3) + tail;
    return -1;
  }
  if (onStack) return -1;
  for (int a = 0; a < 4; ++a) {
    if (op1 != kArith[a]) continue;
    for (int c = 0; c < 6; ++c)
      if (op2 == kCompare[c] && tail == kTailJump) return kFusedConditions + a * 6 + c;
    for (int l = 0; l < 3; ++l)
      if (op2 == kLogic[l] && tail != kTailJump) return kFusedRounded + (a * 3 + l) * 2 + tail;
  }
  return -1;
}

// The fast handlers in the order of their indexes, as X(op1, op2, kind1, kind2, tail)
// with the arguments of FastHandler (kinds 0 where they do not matter). Execute makes
// the handlers and their part of the table from this list; the build holds the list to
// FastHandler entry by entry.
#define TF_VM_KIND_PAIRS(X, ...)                                                                          \
  X(__VA_ARGS__, kFromGlobal, kFromGlobal) X(__VA_ARGS__, kFromGlobal, kFromParam)                        \
  X(__VA_ARGS__, kFromGlobal, kFromConstant) X(__VA_ARGS__, kFromParam, kFromGlobal)                      \
  X(__VA_ARGS__, kFromParam, kFromParam) X(__VA_ARGS__, kFromParam, kFromConstant)                        \
  X(__VA_ARGS__, kFromConstant, kFromGlobal) X(__VA_ARGS__, kFromConstant, kFromParam)                    \
  X(__VA_ARGS__, kFromConstant, kFromConstant) X(__VA_ARGS__, kOnStack, kFromGlobal)                      \
  X(__VA_ARGS__, kOnStack, kFromParam) X(__VA_ARGS__, kOnStack, kFromConstant)
#define TF_VM_ARITH_TAILS(X, ...) X(__VA_ARGS__, kTailPush) X(__VA_ARGS__, kTailStore)
#define TF_VM_COMPARE_TAILS(X, ...) X(__VA_ARGS__, kTailPush) X(__VA_ARGS__, kTailStore) X(__VA_ARGS__, kTailJump)
#define TF_VM_ON_DOUBLES(X, op, tails) TF_VM_KIND_PAIRS(tails, X, op, 0)
#define TF_VM_CONDITIONS(X, op)                                                                         \
  X(op, opEQU, 0, 0, kTailJump) X(op, opLTH, 0, 0, kTailJump) X(op, opLTE, 0, 0, kTailJump)             \
  X(op, opGTH, 0, 0, kTailJump) X(op, opGTE, 0, 0, kTailJump) X(op, opNEQ, 0, 0, kTailJump)
#define TF_VM_ROUNDED(X, op)                                                                            \
  X(op, opAND, 0, 0, kTailPush) X(op, opAND, 0, 0, kTailStore) X(op, opOR, 0, 0, kTailPush)             \
  X(op, opOR, 0, 0, kTailStore) X(op, opXOR, 0, 0, kTailPush) X(op, opXOR, 0, 0, kTailStore)
#define TF_VM_DOUBLES_HANDLERS(X)                                                                       \
  TF_VM_ON_DOUBLES(X, opADD, TF_VM_ARITH_TAILS) TF_VM_ON_DOUBLES(X, opSUB, TF_VM_ARITH_TAILS)            \
  TF_VM_ON_DOUBLES(X, opMUL, TF_VM_ARITH_TAILS) TF_VM_ON_DOUBLES(X, opDIV, TF_VM_ARITH_TAILS)            \
  TF_VM_ON_DOUBLES(X, opEQU, TF_VM_COMPARE_TAILS) TF_VM_ON_DOUBLES(X, opLTH, TF_VM_COMPARE_TAILS)        \
  TF_VM_ON_DOUBLES(X, opLTE, TF_VM_COMPARE_TAILS) TF_VM_ON_DOUBLES(X, opGTH, TF_VM_COMPARE_TAILS)        \
  TF_VM_ON_DOUBLES(X, opGTE, TF_VM_COMPARE_TAILS) TF_VM_ON_DOUBLES(X, opNEQ, TF_VM_COMPARE_TAILS)
#define TF_VM_THREE_NUMBERS_HANDLERS(X)                                                                  \
  TF_VM_CONDITIONS(X, opADD) TF_VM_CONDITIONS(X, opSUB) TF_VM_CONDITIONS(X, opMUL) TF_VM_CONDITIONS(X, opDIV) \
  TF_VM_ROUNDED(X, opADD) TF_VM_ROUNDED(X, opSUB) TF_VM_ROUNDED(X, opMUL) TF_VM_ROUNDED(X, opDIV)
#define TF_VM_FAST_HANDLERS(X) TF_VM_DOUBLES_HANDLERS(X) TF_VM_THREE_NUMBERS_HANDLERS(X)

namespace vm_detail {
struct TFastKey {
  uint8_t op1, op2, kind1, kind2;
  int tail;
};
#define TF_VM_FAST_KEY(op1, op2, kind1, kind2, tail) TFastKey{op1, op2, kind1, kind2, tail},
inline constexpr TFastKey kFastKeys[] = {TF_VM_FAST_HANDLERS(TF_VM_FAST_KEY)};
#undef TF_VM_FAST_KEY
constexpr bool FastListInOrder() {
  if (std::size(kFastKeys) != kFusedCount - kFusedDoubles) return false;
  for (size_t i = 0; i < std::size(kFastKeys); ++i) {
    const TFastKey& k = kFastKeys[i];
    if (FastHandler(k.op1, k.op2, k.kind1, k.kind2, k.tail) != kFusedDoubles + static_cast<int>(i)) return false;
  }
  return true;
}
}  // namespace vm_detail
static_assert(vm_detail::FastListInOrder(), "TF_VM_FAST_HANDLERS must list the fast handlers in FastHandler's order");
