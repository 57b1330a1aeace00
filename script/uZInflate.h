// One zlib stream inflated with a ceiling on what it may grow to: compiled images and
// script bubbles come from outside and must not be able to fill the memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class TInflateResult { Ok, TooBig, Damaged };

// Appends the stream's content to body, at most limit bytes in all. Trailing, when given,
// receives the number of bytes after the stream's end.
TInflateResult InflateBounded(std::string_view packed, size_t limit, std::string& body, size_t* trailing = nullptr);
