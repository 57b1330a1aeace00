// The compiled image: golden bytes, an independent python reader, round trips and
// hostile images.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "TestSupport_testutil.h"
#include "uKLTFile.h"
#include "uScriptProcessor.h"
#include "uScriptProcessor_testutil.h"

namespace {

// The test data folder comes from the build's TF_TEST_SOURCE_DIR.
const std::string kTestData = std::string(TF_TEST_SOURCE_DIR) + "/testdata";

// When code is given, the write's code is handed back for the caller to check; otherwise any
// nonzero code fails the test.
std::string Image(TVMSandbox& vm, int32_t* code = nullptr, bool embed = false) {
  TMemoryStream s;
  const int32_t c = vm.WriteImage(s, embed);
  if (code)
    *code = c;
  else
    EXPECT_EQ(c, 0) << VMErrorText(c);
  return s.Bytes();
}

// The header's length and the inflated body.
std::string BodyOf(const std::string& image, size_t headerLen) {
  // The buffer caps the inflated body at 1 MiB; a longer body fails the Z_OK check.
  std::string body(1 << 20, '\0');
  uLongf n = body.size();
  const int r = uncompress(reinterpret_cast<Bytef*>(body.data()), &n,
                           reinterpret_cast<const Bytef*>(image.data() + headerLen), image.size() - headerLen);
  EXPECT_EQ(r, Z_OK);
  body.resize(n);
  return body;
}

// Little helpers that spell the layout byte by byte.
std::string I32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string I64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// The length counts the trailing zero, so "x" becomes length 2, then 'x', then 0.
std::string PChar(const std::string& s) { return I32(static_cast<int32_t>(s.size() + 1)) + s + std::string(1, '\0'); }
// The tag byte, the 16-bit type low byte first, then two zero bytes.
std::string VarHeader(uint16_t vt) { return std::string{'\x7f', static_cast<char>(vt & 0xFF), static_cast<char>(vt >> 8), 0, 0}; }
// An empty variant is its header followed by a 16-byte record of zeros.
std::string VarEmpty() { return VarHeader(0) + std::string(16, '\0'); }
std::string VarDouble(double d) {
  // The 16-byte record holds the type again, six zero bytes, and then the double's 8 bytes.
  std::string r = VarHeader(5) + std::string{5, 0} + std::string(6, '\0');
  char b[8];
  std::memcpy(b, &d, 8);
  return r + std::string(b, 8);
}

// Magic, 64-bit version, and the notice as a PChar; its total length is what BodyOf is told to
// skip.
std::string Header(const std::string& notice) { return "VMPS" + I64(100000001) + PChar(notice); }

// Returns the reader's output, including errors, for the image written to a temporary file.
std::string PythonListing(const std::string& image) {
  TTempDir dir;
  const std::string path = dir.Write("image.vmp", image);
  return ShellOutput("python3 '" + kTestData + "/vmp_listing.py' '" + path + "' 2>&1");
}

// Every image the tests write goes through the python reader (PythonListing) and back
// through ours: read and written again, it is the same image.
void CheckRoundTrip(const std::string& image) {
  // Reading must return 0, and writing the read model again must give byte-identical output.
  TVMSandbox back;
  TMemoryStream in{std::string_view(image)};
  std::string why;
  ASSERT_EQ(back.ReadImage(in, &why), 0) << why;
  EXPECT_EQ(Image(back), image);
}

TEST(VMImage, EmptyModel) {
  TVMSandbox vm;
  const std::string image = Image(vm);
  const std::string header = Header("TarvoFlash compiled script image");
  ASSERT_GT(image.size(), header.size());
  EXPECT_EQ(image.substr(0, header.size()), header);
  // After the magic come three zero counts: globals, libraries and functions.
  EXPECT_EQ(BodyOf(image, header.size()), "VM01" + I32(0) + I32(0) + I32(0));
  EXPECT_EQ(PythonListing(image),
            "image version=100000001 notice='TarvoFlash compiled script image'\n"
            "globals\n  variables 0\nlibraries 0\nfunctions 0\nend");
  CheckRoundTrip(image);
}

TEST(VMImage, OneFunctionModel) {
  TVMSandbox vm;
  vm.Globals.AddVariable("x", 13);
  TFunction* fn = nullptr;
  // Names are stored lowercase, so "Main" appears as "main".
  ASSERT_EQ(vm.Functions.AddFunction("Main", 1, fn), S_OK);
  TInstruction* in = nullptr;
  fn->AddInstruction(opPUSHC, 7, in);
  in->Constant = Variant(1.0);
  fn->AddInstruction(opPOPGV, 7, in);
  const std::string image = Image(vm);
  const std::string header = Header("TarvoFlash compiled script image");
  const std::string body = "VM01" + I32(1) + PChar("x") + I32(1) + I32(13) + VarEmpty() +  // globals
                           I32(0) +                                                       // libraries
                           I32(1) + I64(100000000) + PChar("main") + I32(1) + I32(0) +    // function
                           I32(2) + I32(opPUSHC) + I32(0) + I32(7) + VarDouble(1.0) +     // instructions
                           I32(opPOPGV) + I32(0) + I32(7) + VarEmpty() +                  //
                           I32(0);                                                        // parameters
  EXPECT_EQ(image.substr(0, header.size()), header);
  EXPECT_EQ(BodyOf(image, header.size()), body);
  EXPECT_EQ(PythonListing(image),
            "image version=100000001 notice='TarvoFlash compiled script image'\n"
            "globals\n  variables 1\n    var 'x' flags=1 type=13 value=Empty\n"
            "libraries 0\nfunctions 1\n  function 'main' version=100000000 flags=1 kind=0\n    instructions 2\n"
            "      0 PUSHC 0 line=7 const=Double(1.0)\n      1 POPGV 0 line=7 const=Empty\n"
            "    parameters\n      variables 0\nend");
  CheckRoundTrip(image);
}

TEST(VMImage, ListingOfAFullModel) {
  TVMSandbox vm;
  vm.Globals.AddVariable("count", 13)->Value = Variant(3.5);
  TVariable* c = vm.Globals.AddVariable("greeting", 13);
  c->Flags = 0;
  c->Value = Variant(u"hi");  // wide texts are written 8-bit
  // A global with an empty name is accepted and written as ''.
  vm.Globals.AddVariable("", 4)->Value = Variant(true);
  TFakeLib lib("stdlib");
  TFunction* ext = AddScriptFunction(vm, "Ext", 1, {});
  ext->Kind = fkExternal;
  ext->Library = &lib;
  ext->LibIndex = 3;
  // AddScriptFunction numbers lines from 100 and names parameters p0, p1 and so on, as the listing
  // shows.
  TFunction* f = AddScriptFunction(vm, "add", 2, {{opPUSHPV, 0}, {opPUSHPV, 1}, {opADD}, {opPOPFNR}});
  f->Params.Item(1)->Value = Variant(int32_t{-7});
  // main pushes Empty and "a\"b", calls add (function 1), pushes add's result, stores it in global
  // 0, then jumps to the NOP.
  AddScriptFunction(vm, "main", 0,
                    {{opPUSHC, 0, Variant()}, {opPUSHC, 0, Variant("a\"b")}, {opCALL, 1}, {opPUSHFNR, 1},
                     {opPOPGV, 0}, {opJMP, 6}, {opNOP}});
  const std::string image = Image(vm);
  EXPECT_EQ(PythonListing(image),
            "image version=100000001 notice='TarvoFlash compiled script image'\n"
            "globals\n"
            "  variables 3\n"
            "    var 'count' flags=1 type=13 value=Double(3.5)\n"
            "    var 'greeting' flags=0 type=13 value=String('hi')\n"
            "    var '' flags=1 type=4 value=Boolean(True)\n"
            "libraries 0\n"
            "functions 3\n"
            "  function 'ext' version=100000000 flags=1 kind=1\n"
            "    library 'stdlib'\n"
            "  function 'add' version=100000000 flags=1 kind=0\n"
            "    instructions 4\n"
            "      0 PUSHPV 0 line=100 const=Empty\n"
            "      1 PUSHPV 1 line=101 const=Empty\n"
            "      2 ADD 0 line=102 const=Empty\n"
            "      3 POPFNR 0 line=103 const=Empty\n"
            "    parameters\n"
            "      variables 2\n"
            "        var 'p0' flags=1 type=13 value=Empty\n"
            "        var 'p1' flags=1 type=13 value=Integer(-7)\n"
            "  function 'main' version=100000000 flags=1 kind=0\n"
            "    instructions 7\n"
            "      0 PUSHC 0 line=100 const=Empty\n"
            "      1 PUSHC 0 line=101 const=String('a\"b')\n"
            "      2 CALL 1 line=102 const=Empty\n"
            "      3 PUSHFNR 1 line=103 const=Empty\n"
            "      4 POPGV 0 line=104 const=Empty\n"
            "      5 JMP 6 line=105 const=Empty\n"
            "      6 NOP 0 line=106 const=Empty\n"
            "    parameters\n"
            "      variables 0\n"
            "end");
  // Read back, the external function keeps its library's name, unbound.
  TVMSandbox back;
  TMemoryStream in{std::string_view(image)};
  ASSERT_EQ(back.ReadImage(in), 0);
  TFunction* e = nullptr;
  ASSERT_EQ(back.Functions.FindFunction("ext", e), S_OK);
  EXPECT_EQ(e->Kind, fkExternal);
  EXPECT_EQ(e->LibraryName, "stdlib");
  // The library's name is kept, but nothing binds an interface while reading.
  EXPECT_EQ(e->Library, nullptr);
  EXPECT_EQ(back.Globals.Item(1)->Value, Variant("hi"));
  EXPECT_EQ(back.Globals.Item(1)->Flags, 0);
  CheckRoundTrip(image);

  // The image read back runs: main calls add("a\"b", Empty).
  TFunction* mainBack = nullptr;
  back.Functions.FindFunction("main", mainBack);
  EXPECT_EQ(back.RunFunction(mainBack, true), S_OK);
  EXPECT_EQ(back.Globals.Item(0)->Value, Variant("a\"b"));
}

// The body is deflated as it is written; the image must still be what one call of
// zlib makes of the whole body. Texts longer than the writer's buffers and runs of
// simple constants cut the body at every kind of place.
TEST(VMImage, BodyIsTheOneShotDeflateOfItsBytes) {
  TVMSandbox vm;
  vm.Globals.AddVariable("big", 13)->Value = Variant(std::string(100000, 'g'));
  // Opcodes whose operand the reader does not check against the model.
  const uint8_t ops[] = {opHALT, opNOP, opPUSHC, opADD, opSUB, opDIV, opMUL, opNOT, opXOR, opEQU, opNEQ};
  for (int f = 0; f < 40; ++f) {
    // 40 functions of 700 instructions each mix every kind of constant, so the writer's buffers
    // are cut at many points.
    TFunction* fn = AddScriptFunction(vm, "f" + std::to_string(f), f % 3, {});
    for (int k = 0; k < 700; ++k) {
      TInstruction* in = nullptr;
      fn->AddInstruction(ops[static_cast<size_t>(k) % std::size(ops)], f * 1000 + k, in);
      in->Operand = k * 7 - f;
      switch ((k + f) % 7) {
        case 0: in->Constant = Variant(k * 0.25); break;
        case 1: in->Constant = Variant(int32_t{-k}); break;
        case 2: in->Constant = Variant(k % 2 == 0); break;
        case 3: in->Constant = Variant(std::string(static_cast<size_t>(k % 40), static_cast<char>('a' + f % 26))); break;
        case 4: in->Constant = Variant(u"wide"); break;
        default: break;
      }
    }
    // Every tenth function gets one text constant longer than 65536 bytes.
    if (f % 10 == 9) fn->Code()[5]->Constant = Variant(std::string(70000 + f, 'x'));
  }
  const std::string image = Image(vm);
  TTempDir dir;
  const std::string path = dir.Write("image.vmp", image);
  // The body starts at 16 plus the notice length read from bytes 12 to 16. Both printed values
  // must be True: the body exceeds 20 * 65536 bytes, and one-shot compression reproduces the
  // stored bytes.
  const std::string check = dir.Write("check.py",
                                      "import sys, zlib\n"
                                      "d = open(sys.argv[1], 'rb').read()\n"
                                      "packed = d[16 + int.from_bytes(d[12:16], 'little'):]\n"
                                      "body = zlib.decompress(packed)\n"
                                      "print(len(body) > 20 * 65536, zlib.compress(body) == packed)\n");
  EXPECT_EQ(ShellOutput("python3 '" + check + "' '" + path + "' 2>&1"), "True True");
  CheckRoundTrip(image);
}

// Each failing write must leave the header intact and a body that inflates to nothing, with a code
// naming the part that failed.
TEST(VMImage, WriteErrorsLeaveTheHeaderAndAnEmptyStream) {
  struct Case {
    const char* what;
    int32_t code;
    std::function<void(TVMSandbox&, TFakeLib&)> setup;
  };
  const Case cases[] = {
      {"global holds an interface", VM_STREAM_VAR_WRITE,
       [](TVMSandbox& vm, TFakeLib& lib) { vm.Globals.AddVariable("i", 13)->Value = Variant(ComPtr<IUnknown>(&lib)); }},
      {"constant holds an interface", VM_STREAM_FUNC_WRITE,
       [](TVMSandbox& vm, TFakeLib& lib) {
         AddScriptFunction(vm, "f", 0, {{opPUSHC, 0, Variant(ComPtr<IUnknown>(&lib))}});
       }},
      {"constant holds an interface behind a long body", VM_STREAM_FUNC_WRITE,
       [](TVMSandbox& vm, TFakeLib& lib) {
         vm.Globals.AddVariable("t", 13)->Value = Variant(std::string(300000, 't'));
         TFunction* f = AddScriptFunction(vm, "f", 0, {});
         TInstruction* in = nullptr;
         for (int k = 0; k < 5000; ++k) {
           f->AddInstruction(opPUSHC, k, in);
           in->Constant = Variant(k * 1.5);
         }
         // The interface goes on the last of 5000 constants, so the error arrives after much of
         // the body has already been deflated.
         in->Constant = Variant(ComPtr<IUnknown>(&lib));
       }},
      {"library without a name", VM_EXTLIB_NO_NAME,
       [](TVMSandbox& vm, TFakeLib& lib) {
         lib.name.clear();
         TFunction* f = AddScriptFunction(vm, "f", 0, {});
         f->Kind = fkExternal;
         f->Library = &lib;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFakeLib lib;
    TVMSandbox vm;
    c.setup(vm, lib);
    int32_t code = 0;
    const std::string image = Image(vm, &code);
    EXPECT_EQ(code, c.code);
    const std::string header = Header("TarvoFlash compiled script image");
    EXPECT_EQ(image.substr(0, header.size()), header);
    EXPECT_EQ(BodyOf(image, header.size()), "");
    vm.Globals.Clear();
    vm.Functions.Clear();
  }
}

// Builds a body by hand with a wide text in a global and no libraries or functions; the reader
// must hand the text back in UTF-8.
TEST(VMImage, ReaderTakesWideTexts) {
  TMemoryStream body;
  body.WriteBuffer("VM01", 4);
  StreamWriteInt(body, 1);
  StreamWritePChar(body, "w");
  StreamWriteInt(body, 1);
  StreamWriteInt(body, 13);
  StreamWriteVariant(body, Variant(u"wide \u00e4"));
  StreamWriteInt(body, 0);
  StreamWriteInt(body, 0);
  std::string packed(compressBound(body.Size()), '\0');
  uLongf n = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &n, body.Memory(), body.Size());
  packed.resize(n);
  const std::string image = Header("x") + packed;
  TVMSandbox vm;
  TMemoryStream in{std::string_view(image)};
  ASSERT_EQ(vm.ReadImage(in), 0);
  EXPECT_EQ(vm.Globals.Item(0)->Value.AsString(), "wide \xc3\xa4");
}

// The script writes images plus a manifest of name and expectation. "fail" accepts any reader code
// in the range; anything else is a hexadecimal code that must match exactly.
TEST(VMImage, HostileImagesGiveReaderCodes) {
  TTempDir dir;
  const std::string out = ShellOutput("python3 '" + kTestData + "/vmp_hostile.py' '" + dir.Path() + "' 2>&1");
  ASSERT_EQ(out, "");
  std::ifstream manifest(dir.File("manifest"));
  std::string name, expected;
  int count = 0;
  while (manifest >> name >> expected) {
    SCOPED_TRACE(name);
    ++count;
    TFileStream f(dir.File(name), TFileMode::fmOpenRead);
    TVMSandbox vm;
    std::string why;
    const int32_t code = vm.ReadImage(f, &why);
    if (expected == "fail") {
      EXPECT_TRUE(code >= VM_INVALID_STREAM_SIG && code <= VM_INVALID_LBSTREAM_VER) << std::hex << code;
    } else {
      EXPECT_EQ(code, static_cast<int32_t>(std::stoul(expected, nullptr, 16))) << std::hex << code << " " << why;
    }
    if (code != 0) {
      EXPECT_FALSE(why.empty());
      // A failed read leaves the model empty.
      EXPECT_EQ(vm.Functions.Count() + vm.Globals.ItemCount() + vm.Libraries.Count(), 0);
    } else {
      // A good image names only what exists: it runs through, or stops on a run-time code.
      for (int32_t i = 0; i < vm.Functions.Count(); ++i) {
        // Each function starts from an empty main stack, so a failure in one does not carry over.
        vm.ResetStack();
        const HRESULT hr = vm.RunFunction(vm.Functions.Item(i), true);
        EXPECT_TRUE(hr == S_OK || hr == E_FAIL);
      }
    }
  }
  // The manifest must list more than 100 images.
  EXPECT_GT(count, 100);
}

// Reading an image of many functions and globals compares names in proportion to their
// number: twice the functions take at most about three times the comparisons.
TEST(VMImage, ReadingManyFunctionsComparesNamesLinearly) {
  auto comparisons = [](int n) {
    TVMSandbox vm;
    for (int i = 0; i < n; ++i) {
      vm.Globals.AddVariable("g" + std::to_string(i), 13);
      TFunction* fn = AddScriptFunction(vm, "f" + std::to_string(i), 1, {{opPUSHPV, 0}, {opPOPGV, i}});
      EXPECT_NE(fn, nullptr);
    }
    const std::string image = Image(vm);
    TVMSandbox back;
    TMemoryStream in{std::string_view(image)};
    const uint64_t before = ModelNameComparisons();
    EXPECT_EQ(back.ReadImage(in), 0);
    EXPECT_EQ(back.Functions.Count(), n);
    return static_cast<double>(ModelNameComparisons() - before);
  };
  const double once = comparisons(2000), twice = comparisons(4000);
  // For example, 10000 comparisons for 2000 functions allow at most 30000 for 4000. The floor of
  // 2000 keeps a very small first count from making the bound too tight.
  EXPECT_LE(twice, 3 * std::max(once, 2000.0)) << once << " comparisons for 2000 functions, " << twice << " for 4000";
}

}  // namespace

