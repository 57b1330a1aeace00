/*
 * Implements the configuration object as five UTF-16 texts in a fixed order (tool path, variables,
 * make-all, make-clean, makefile). It stores them in a file as a magic number, a version and the
 * five texts, written through the stream helpers. LoadFromFile reads all five into a local array
 * and replaces the object's texts only after every read has succeeded. SaveToFile builds the whole
 * file in memory and writes it with one atomic write. The free functions give UTF-8 callers access
 * through the BSTR interface, with a null check on the object.
 */
#include "uCppConfigFile.h"

#include <array>

#include "FileUtil.h"
#include "Stream.h"
#include "uKLTFile.h"

namespace {

class TCppConfig : public TComObject<ICppConfig> {
 public:
  // The index of each text here must match the order in which LoadFromFile and SaveToFile walk
  // m_text.
  void GetAvrPath(BSTR* r) override { *r = BstrFromUtf16(m_text[0]); }
  void SetAvrPath(BSTR v) override { m_text[0] = BstrView(v); }
  void GetVariables(BSTR* r) override { *r = BstrFromUtf16(m_text[1]); }
  void SetVariables(BSTR v) override { m_text[1] = BstrView(v); }
  void GetMakeAll(BSTR* r) override { *r = BstrFromUtf16(m_text[2]); }
  void SetMakeAll(BSTR v) override { m_text[2] = BstrView(v); }
  void GetMakeClean(BSTR* r) override { *r = BstrFromUtf16(m_text[3]); }
  void SetMakeClean(BSTR v) override { m_text[3] = BstrView(v); }
  void GetMakefile(BSTR* r) override { *r = BstrFromUtf16(m_text[4]); }
  void SetMakefile(BSTR v) override { m_text[4] = BstrView(v); }

  HRESULT LoadFromFile(BSTR FileName) override {
    try {
      const std::string path = BstrToUtf8(FileName);
      // An empty path is refused without an open; any negative descriptor becomes E_INVALIDARG.
      const int fd = path.empty() ? -1 : OpenRegularFile(path);
      if (fd < 0) return E_INVALIDARG;
      TFileStream f(fd, true);
      int32_t magic = 0, version = 0;
      if (!StreamReadInt(f, magic) || static_cast<uint32_t>(magic) != kCppConfigMagic) return E_UNEXPECTED;
      if (!StreamReadInt(f, version) || version != kCppConfigVersion) return E_UNEXPECTED;
      // Texts are read into a local array so that a throw or an early return leaves m_text
      // untouched.
      std::array<std::u16string, 5> read;
      for (std::u16string& t : read) {
        std::string s;
        StreamReadStr(f, s);  // a text cut short by the end of the file reads as empty
        t = Utf8ToUtf16(s);
      }
      m_text = std::move(read);
      return S_OK;
    } catch (const EReadError&) {
      // A count out of range is a damaged file, refused like a wrong magic.
      return E_UNEXPECTED;
    } catch (...) {
      // Any other exception also leaves the texts as they were.
      return E_FAIL;
    }
  }

  HRESULT SaveToFile(BSTR FileName) override {
    try {
      const std::string path = BstrToUtf8(FileName);
      if (path.empty()) return E_INVALIDARG;
      // The whole file is built in memory, so a text that is too long is caught before anything on
      // disk is touched.
      TMemoryStream m;
      StreamWriteDWord(m, kCppConfigMagic);
      StreamWriteInt(m, kCppConfigVersion);
      for (const std::u16string& t : m_text) {
        const std::string s = Utf16ToUtf8(t);
        // The stored count is the length plus 1: 65534 bytes give a count of 65535 and are
        // written, while 65535 bytes are refused.
        if (s.size() > kCppConfigMaxText) return E_INVALIDARG;
        StreamWriteStr(m, s);
      }
      return WriteFileAtomic(path, m.Bytes()) ? S_OK : E_FAIL;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  std::array<std::u16string, 5> m_text;
};

// Calls one getter through a member pointer, so GetConfigTexts can read all five texts with the
// same conversion.
std::string Take(void (ICppConfig::*get)(BSTR*), ICppConfig* c) {
  WideString w;
  (c->*get)(w.Out());
  return w.Utf8();
}

}  // namespace

void NewCppConfig(ICppConfig** Config) {
  auto* c = new TCppConfig;
  // The reference taken here is the one handed to the caller through Config.
  c->AddRef();
  *Config = c;
}

TCppConfigTexts GetConfigTexts(ICppConfig* c) {
  return {Take(&ICppConfig::GetAvrPath, c), Take(&ICppConfig::GetVariables, c), Take(&ICppConfig::GetMakeAll, c),
          Take(&ICppConfig::GetMakeClean, c), Take(&ICppConfig::GetMakefile, c)};
}

void SetConfigTexts(ICppConfig* c, const TCppConfigTexts& t) {
  c->SetAvrPath(WideString(t.AvrPath).Raw());
  c->SetVariables(WideString(t.Variables).Raw());
  c->SetMakeAll(WideString(t.MakeAll).Raw());
  c->SetMakeClean(WideString(t.MakeClean).Raw());
  c->SetMakefile(WideString(t.Makefile).Raw());
}

HRESULT ReadConfigFile(ICppConfig* c, std::string_view FileName) {
  // A null configuration gets E_POINTER, and no call is made.
  return c ? c->LoadFromFile(WideString(FileName).Raw()) : E_POINTER;
}

HRESULT WriteConfigFile(ICppConfig* c, std::string_view FileName) {
  return c ? c->SaveToFile(WideString(FileName).Raw()) : E_POINTER;
}
