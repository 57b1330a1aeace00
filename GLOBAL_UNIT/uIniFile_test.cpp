#include "uIniFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records what a registration table hands to RegisterValue.
class TRecordingManager : public TComObjectNoRef<IIniFileManager> {
 public:
  struct Call {
    int32_t index;
    uint8_t type;
    std::string section, key;
    VARTYPE vt;
    int64_t num;
    double dbl;
    std::string text;
  };
  std::vector<Call> calls;
  int32_t refuse = -1;

  HRESULT GetDataDir(BSTR* v) override { return *v = BstrFromUtf8("/d"), S_OK; }
  HRESULT GetConfigDir(BSTR* v) override { return *v = BstrFromUtf8("/d/Config"), S_OK; }
  HRESULT GetIniFileName(BSTR* v) override { return *v = nullptr, S_OK; }
  HRESULT RegisterValue(int32_t index, uint8_t type, BSTR section, BSTR key, const VARIANT& def) override {
    Call c{index, type, BstrToUtf8(section), BstrToUtf8(key), def.vt, 0, 0, {}};
    if (def.vt == VT_BOOL) c.num = def.boolVal;
    if (def.vt == VT_I4) c.num = def.lVal;
    if (def.vt == VT_R8) c.dbl = def.dblVal;
    if (def.vt == VT_BSTR) c.text = BstrToUtf8(def.bstrVal);
    calls.push_back(c);
    return index == refuse ? E_INVALIDARG : S_OK;
  }
  HRESULT GetValueType(int32_t, uint8_t*) override { return 1; }
  HRESULT DeleteValue(int32_t) override { return S_OK; }
  HRESULT DeleteKey(BSTR, BSTR) override { return S_OK; }
};

TEST(RegisterValues, HandsEveryEntryWithItsTypedDefault) {
  TRecordingManager m;
  m.refuse = 3;
  static const TIniValueDef table[] = {
      {0, ivtBoolean, "TERM", "Echo", true},
      {1, ivtInteger, "TERM", "ColorBgrnd", 0x00FF00},
      {2, ivtFloat, "SCOPE", "Zoom", 1.5},
      {3, ivtString, "MISC", "Path", "%HOME%/\xC3\xA4"},
      {4, ivtString, "MISC", "Empty", ""},
  };
  EXPECT_EQ(RegisterValues(&m, table), E_INVALIDARG);  // the refusal, but all were made
  ASSERT_EQ(m.calls.size(), 5u);
  EXPECT_EQ(m.calls[0].vt, VT_BOOL);
  EXPECT_EQ(m.calls[0].num, VARIANT_TRUE);
  EXPECT_EQ(m.calls[1].vt, VT_I4);
  EXPECT_EQ(m.calls[1].num, 0x00FF00);
  EXPECT_EQ(m.calls[1].section, "TERM");
  EXPECT_EQ(m.calls[1].key, "ColorBgrnd");
  EXPECT_EQ(m.calls[2].vt, VT_R8);
  EXPECT_EQ(m.calls[2].dbl, 1.5);
  EXPECT_EQ(m.calls[3].vt, VT_BSTR);
  EXPECT_EQ(m.calls[3].text, "%HOME%/\xC3\xA4");
  EXPECT_EQ(m.calls[3].type, ivtString);
  EXPECT_EQ(m.calls[4].vt, VT_BSTR);
  EXPECT_EQ(m.calls[4].text, "");

  EXPECT_EQ(RegisterValues(&m, {{7, ivtInteger, "A", "B", 7}}), S_OK);
  EXPECT_EQ(m.calls.back().index, 7);
  EXPECT_EQ(IniConfigDir(&m), "/d/Config");
}

}  // namespace
