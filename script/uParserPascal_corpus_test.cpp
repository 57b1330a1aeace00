// The compiled images of the shared scripts, byte for byte: the compiler and the image
// writer may be made faster, never made to write something else.
#include <gtest/gtest.h>
#include <zlib.h>

#include "Stream.h"
#include "uParserPascal_testutil.h"
#include "uScriptCorpus_testutil.h"

namespace {

struct TKnownImage {
  std::string Name;
  std::string Source;
  size_t Size;
  uint32_t Crc;  // zlib's CRC-32 of the whole image
};

TEST(PascalImages, ScriptsCompileToTheirKnownImages) {
  std::vector<TKnownImage> known = {
      {"generated 1000 lines", GenerateScript(1000), 15613, 0x5854a670},
      {"generated 10000 lines", GenerateScript(10000), 153611, 0x692d5cdc},
      {"every construct", GenerateVariedScript(10), 3963, 0x177db80f},
  };
  const std::vector<std::pair<size_t, uint32_t>> programs = {{199, 0x7303d0ad}, {267, 0xb35504e7}, {380, 0x9d698a43}, {202, 0x7c2649a1}};
  ASSERT_EQ(BenchPrograms().size(), programs.size());
  for (size_t i = 0; i < programs.size(); ++i)
    known.push_back({BenchPrograms()[i].Name, BenchPrograms()[i].Script, programs[i].first, programs[i].second});
  for (const TKnownImage& k : known) {
    SCOPED_TRACE(k.Name);
    TCompiled c = CompileScript(k.Source);
    ASSERT_EQ(c.Code, 0) << c.Token << " line " << c.Line;
    TMemoryStream image;
    ASSERT_EQ(c.Machine->WriteImage(image, false), 0);
    const std::string bytes = image.Bytes();
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                                     static_cast<uInt>(bytes.size())));
    EXPECT_EQ(bytes.size(), k.Size);
    EXPECT_EQ(crc, k.Crc) << std::hex << crc;
  }
}

}  // namespace
