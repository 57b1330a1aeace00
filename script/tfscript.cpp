// tfscript: compiles a script (a source file or a ".psb" bubble) as the program does and
// prints what would go to the status log, one "LOG <colour> <text>" line per text.
//
//   tfscript [--compile-only] [--image FILE] SCRIPT
//
// Exit 0 when the script compiled, 1 when it did not, 2 for a usage or file error.
#include <cstdio>
#include <string>
#include <vector>

#include "TStream.h"
#include "uKLTString.h"
#include "uParserPascal.h"
#include "uScriptBubble.h"
#include "uScriptProcessor.h"

namespace {

constexpr uint32_t kRed = 255;
constexpr uint32_t kBlue = 0xFF0000;

// CR, LF, backslash and other control bytes escaped, so that each text is one line.
void PrintLog(const std::string& text, uint32_t colour) {
  char head[16];
  std::snprintf(head, sizeof head, "LOG %06X ", static_cast<unsigned>(colour & 0xFFFFFF));
  std::string out = head;
  for (unsigned char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

bool ReadFile(const std::string& path, std::string& data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

int Usage() {
  std::fprintf(stderr, "usage: tfscript [--compile-only] [--image FILE] SCRIPT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string imagePath, scriptPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--compile-only") {
      // Compiling is all this tool does so far.
    } else if (a == "--image") {
      if (++i >= argc) return Usage();
      imagePath = argv[i];
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return Usage();
    } else if (scriptPath.empty()) {
      scriptPath = a;
    } else {
      return Usage();
    }
  }
  if (scriptPath.empty()) return Usage();
  std::string file;
  if (!ReadFile(scriptPath, file)) {
    std::fprintf(stderr, "tfscript: cannot read %s\n", scriptPath.c_str());
    return 2;
  }
  std::string source = file;
  if (file.compare(0, 4, "MVPB") == 0) {
    std::string why;
    TBubbleContent bubble;
    if (DecodeBubble(file, bubble, &why) != TBubbleDecode::Ok) {
      std::fprintf(stderr, "tfscript: %s: %s\n", scriptPath.c_str(), why.c_str());
      return 2;
    }
    source = std::move(bubble.Script);
  }

  TVMSandbox machine;
  TPascalParser parser;
  parser.TextOutput = PrintLog;
  parser.Machine = &machine;
  TMemoryStream stream(source);
  parser.ParseTimed(stream);
  if (parser.ErrorCode != 0) {
    PrintLog(FormatEx("Parse error 0x%0.8x at token \"%s\" stream pos %d  in line %d\\n", parser.ErrorCode,
                      parser.ErrorToken, static_cast<int32_t>(parser.ErrorPos), parser.ErrorLine),
             kRed);
    std::string text;
    if (parser.ErrorText(parser.ErrorCode, text)) PrintLog(text + "\r\n", kRed);
    return 1;
  }
  PrintLog(FormatEx("Compilation took %0.2fsec\\n", parser.Elapsed), kBlue);
  if (!imagePath.empty()) {
    TMemoryStream image;
    if (machine.WriteImage(image, false) != 0) {
      std::fprintf(stderr, "tfscript: the image could not be written\n");
      return 2;
    }
    try {
      image.SaveToFile(imagePath);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tfscript: cannot write %s: %s\n", imagePath.c_str(), e.what());
      return 2;
    }
  }
  return 0;
}
