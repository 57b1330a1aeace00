// The script bubble file (".psb"): a script's source and its form markup in one file.
//
// Layout (little-endian): the magic "MVPB", the Int64 version 100000000 ("1.0.0.0"),
// then to the end a zlib stream (default level) holding the Int32 byte length N of the
// source, the N source bytes, the Int32 byte length M of the markup and the markup as
// M bytes of UTF-16.
//
// Bubbles are outside files: a bubble is decoded as a whole before anything is taken
// from it, so a damaged one is refused without touching what the caller holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kBubbleMagic[4] = {'M', 'V', 'P', 'B'};
inline constexpr int64_t kBubbleVersion = 100000000;
// A bubble whose body inflates beyond this is refused (a teaching script is a few
// kilobytes; the bound keeps a hostile file from taking the memory).
inline constexpr size_t kBubbleMaxBody = 64u << 20;

struct TBubbleContent {
  std::string Script;     // 8-bit text as stored
  std::u16string Markup;  // the form markup
};

// The whole bubble file.
std::string EncodeBubble(std::string_view script, std::u16string_view markup);

enum class TBubbleDecode {
  Ok,
  BadHeader,  // another magic or another version
  Damaged,    // the compressed body does not inflate, or its lengths do not fit
};
// Decodes File into Out. Out changes only on Ok; Why names what was wrong otherwise.
TBubbleDecode DecodeBubble(std::string_view file, TBubbleContent& out, std::string* why = nullptr);
