// Reads rich text in RTF into a QTextDocument, for the text boxes that are handed RTF
// (driver descriptions after HtmlToRtf). It understands what such text uses: the font
// and colour tables, bold, italic, underline, strike-through, font, size, colour and
// highlight, paragraphs with their alignment, line breaks, tabs, the escapes \'hh,
// \uN with \ucN, the usual symbol words, and ignorable or unknown destinations, which
// it skips. Anything else is read past, so no input makes it fail or loop.
#pragma once

#include <string_view>

class QFont;
class QTextDocument;

// Replaces Doc's content. Text that does not start with "{\rtf" is put in as plain text
// and false is returned; RTF gives true, however broken (a missing closing brace, say).
// BaseFont is the font of text that names none (the document's own when null).
bool RtfToDocument(std::string_view Rtf, QTextDocument& Doc, const QFont* BaseFont = nullptr);

// The character of code page 1252 for a byte (Latin-1 where 1252 has a gap).
char16_t Cp1252ToUnicode(unsigned char Byte);
