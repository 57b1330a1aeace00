// Script libraries: finding, checking and loading the files, binding and calling their
// functions. The fixture libraries are built by CMake into TF_FIXLIB_DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestSupport_testutil.h"
#include "uScriptProcessor.h"
#include "uScriptProcessor_testutil.h"

namespace fs = std::filesystem;

namespace {

// Folder fixed at build time; every fixture library is read from here and is never written to.
const std::string kFixDir = TF_FIXLIB_DIR;

// Maps a fixture name to its built file, e.g. "fixgood" gives kFixDir + "/fixgood.vpd"; the helper
// adds the extension itself.
std::string Fixture(const std::string& name) { return kFixDir + "/" + name + ".vpd"; }

// A program folder holding copies of fixture libraries under chosen names, with the
// marker folder in which a library's code leaves a trace when it runs.
struct Folder {
  // The folder the sandbox searches; fixtures are copied into it under the names a case needs.
  TTempDir dir;
  // Where a fixture library's code leaves "<fixture>.ran" when it runs; a fresh folder per Folder
  // keeps traces from one case out of the next.
  TTempDir markers;
  EnvGuard env;
  // The variable is set before any library is loaded, so library code that runs during AddLibrary
  // writes its trace into this folder.
  Folder() { env.Set("TF_FIXLIB_MARKER_DIR", markers.Path().c_str()); }
  // Overwrites an existing file, so a name can be reused within one Folder.
  void Copy(const std::string& fixture, const std::string& as) {
    fs::copy_file(Fixture(fixture), dir.File(as), fs::copy_options::overwrite_existing);
  }
  // The trace is named after the fixture, not after the copy: copying "fixgood" as "lib.vpd" and
  // loading it leaves markers/fixgood.ran.
  bool Ran(const std::string& fixture) const { return fs::exists(markers.File(fixture + ".ran")); }
  // Makes this folder the only search folder; it must be called before AddLibrary, which resolves
  // the name against it.
  void Use(TVMSandbox& vm) const { vm.Libraries.SearchFolders = {dir.Path()}; }
};

// Reads the fixture's note list with readelf and expects the note section name, the owner text, a
// size field and a byte run as readelf prints them. IsScriptLibrary must then accept the file
// carrying the note and refuse the one built without it.
TEST(VMLibraries, TheMacroWritesTheNote) {
  const std::string notes = ShellOutput("readelf -n '" + Fixture("fixgood") + "'");
  EXPECT_NE(notes.find(".note.mvVM"), std::string::npos) << notes;
  EXPECT_NE(notes.find("mvVM"), std::string::npos);
  EXPECT_NE(notes.find("0x00000006"), std::string::npos) << notes;
  EXPECT_NE(notes.find("6d 76 56 4d 53 6c"), std::string::npos) << notes;
  EXPECT_TRUE(IsScriptLibrary(Fixture("fixgood")));
  EXPECT_FALSE(IsScriptLibrary(Fixture("fixnonote")));
}

// E_INVALIDARG cases are refused by the note check before any library code runs. E_FAIL cases got
// past the check, so their code ran, but the mvVM entry was missing or did not answer success.
TEST(VMLibraries, FilesThatAreRefusedOrLoaded) {
  struct Case {
    const char* what;
    const char* fixture;  // null: the test writes the file itself
    HRESULT expect;
    bool mayRun;  // the library's code may have run
  };
  const Case cases[] = {
      {"good", "fixgood", S_OK, true},
      {"no note", "fixnonote", E_INVALIDARG, false},
      {"another note text", "fixothernote", E_INVALIDARG, false},
      {"no mvVM export", "fixnoentry", E_FAIL, true},
      {"mvVM answers 1", "fixentryfails", E_FAIL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    // Each case copies its fixture as lib.vpd and asks for "Lib", so the lookup also has to ignore
    // letter case.
    folder.Copy(c.fixture, "lib.vpd");
    TVMSandbox vm;
    folder.Use(vm);
    TLibrary* lib = nullptr;
    EXPECT_EQ(vm.Libraries.AddLibrary("Lib", lbtAutoDetect, lib), c.expect);
    // Compared both ways: a refused file must leave no trace, and an accepted one must leave one.
    EXPECT_EQ(folder.Ran(c.fixture), c.mayRun);
    if (c.expect == S_OK) {
      ASSERT_NE(lib, nullptr);
      // The library keeps the lowercased name it was asked for ("Lib" gives "lib"), not the file's
      // name.
      EXPECT_EQ(lib->Name, "lib");
      EXPECT_TRUE(lib->Loaded);
      EXPECT_NE(lib->Intf, nullptr);
      EXPECT_EQ(lib->fLibraryType, lbtVpd);
      EXPECT_EQ(lib->Path, folder.dir.File("lib.vpd"));
      EXPECT_EQ(vm.Libraries.Count(), 1);
      EXPECT_EQ(lib->UnloadModule(), S_OK);
      // A second unload finds the module already gone and answers S_FALSE, not an error.
      EXPECT_EQ(lib->UnloadModule(), S_FALSE);
    } else {
      // A failed add leaves the out pointer null and adds nothing to the list.
      EXPECT_EQ(lib, nullptr);
      EXPECT_EQ(vm.Libraries.Count(), 0);
    }
  }
}

// Every file here carries the .vpd extension but holds no library, and "missing" has no file at
// all; each must give E_INVALIDARG and leave the list empty.
TEST(VMLibraries, FilesThatAreNoLibraries) {
  Folder folder;
  folder.dir.Write("text.vpd", "this is a text file that only looks like a library\n");
  folder.dir.Write("empty.vpd", "");
  fs::create_directory(folder.dir.File("folder.vpd"));
  // A FIFO under a library name; a plain read-only open would wait here until a writer appeared,
  // so the loader must refuse it without hanging.
  ASSERT_EQ(mkfifo(folder.dir.File("fifo.vpd").c_str(), 0600), 0);
  // The AVR object is copied only when it was built; otherwise "avr" is simply missing and must
  // still give E_INVALIDARG.
  if (fs::exists(Fixture("fixavr"))) fs::copy_file(Fixture("fixavr"), folder.dir.File("avr.vpd"));
  TVMSandbox vm;
  folder.Use(vm);
  for (const char* name : {"text", "empty", "folder", "fifo", "avr", "missing"}) {
    SCOPED_TRACE(name);
    TLibrary* lib = nullptr;
    EXPECT_EQ(vm.Libraries.AddLibrary(name, lbtAutoDetect, lib), E_INVALIDARG);
  }
  EXPECT_EQ(vm.Libraries.Count(), 0);
  // The skip comes after the loop, so the other files are still checked without the AVR compiler;
  // only the header check needs the object.
  if (!fs::exists(Fixture("fixavr"))) GTEST_SKIP() << "no AVR compiler: the object of another machine is not built";
  EXPECT_NE(ShellOutput("readelf -h '" + Fixture("fixavr") + "'").find("Atmel AVR"), std::string::npos);
}

TEST(VMLibraries, CutOffLibrariesAreRefusedBeforeTheyRun) {
  Folder folder;
  const std::string whole = ReadFileText(Fixture("fixgood"));
  // The file must be longer than 4096 bytes so that the cut at 4096 is a real prefix.
  ASSERT_GT(whole.size(), 4096u);
  // Cuts near the start, at 4096, and one and 64 bytes short of the end.
  std::vector<size_t> cuts = {0, 1, 4, 16, 63, 64, 65, 200, 4096, whole.size() - 1, whole.size() - 64};
  // Adds 63 evenly spaced cuts: for a 64000-byte file these are 1000, 2000, up to 63000.
  for (size_t n = 1; n < 64; ++n) cuts.push_back(whole.size() * n / 64);
  for (size_t n : cuts) {
    SCOPED_TRACE(n);
    // Each round overwrites cut.vpd, so the file AddLibrary loads below is the last prefix
    // written, size * 63 / 64 bytes long.
    const std::string path = folder.dir.Write("cut.vpd", whole.substr(0, n));
    EXPECT_FALSE(IsScriptLibrary(path));
  }
  TVMSandbox vm;
  folder.Use(vm);
  TLibrary* lib = nullptr;
  EXPECT_EQ(vm.Libraries.AddLibrary("cut", lbtAutoDetect, lib), E_INVALIDARG);
  // The cut library must be refused before its code runs, so no fixgood trace may exist.
  EXPECT_FALSE(folder.Ran("fixgood"));
}

// Each case puts files into the folder, asks for a name, and checks the type and file that were
// chosen. It also checks the name the loaded library reports through GetName, which tells which
// fixture was actually loaded: a .vpd is preferred over a .vpm, letter case of the name and
// extension is ignored, and with AB.vpd and ab.vpd both present "Ab" resolves to ab.vpd.
TEST(VMLibraries, FindingTheFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;  // fixture, file name
    const char* uses;
    TLibraryType type;
    const char* file;
    const char* libName;
  };
  const Case cases[] = {
      {".vpd beside .vpm", {{"fixother", "dual.vpm"}, {"fixgood", "dual.vpd"}}, "dual", lbtVpd, "dual.vpd", "fixgood"},
      {".vpm alone", {{"fixother", "only.vpm"}}, "only", lbtVpm, "only.vpm", "fixother"},
      {"another letter case", {{"fixgood", "ScrStandard.vpd"}}, "ScrStandard", lbtVpd, "ScrStandard.vpd", "fixgood"},
      {"exact name first", {{"fixother", "AB.vpd"}, {"fixgood", "ab.vpd"}}, "Ab", lbtVpd, "ab.vpd", "fixgood"},
      {"upper-case extension", {{"fixgood", "up.VPM"}}, "up", lbtVpm, "up.VPM", "fixgood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    for (const auto& [fixture, name] : c.files) folder.Copy(fixture, name);
    TVMSandbox vm;
    folder.Use(vm);
    TLibrary* lib = nullptr;
    // ASSERT, since lib is dereferenced below.
    ASSERT_EQ(vm.Libraries.AddLibrary(c.uses, lbtAutoDetect, lib), S_OK);
    EXPECT_EQ(lib->fLibraryType, c.type);
    EXPECT_EQ(fs::path(lib->Path).filename().string(), c.file);
    WideString name;
    ASSERT_EQ(lib->Intf->GetName(name.Out()), S_OK);
    EXPECT_EQ(name.Utf8(), c.libName);
  }
}

// "my_lib" has a file but an invalid name (an underscore), so it is refused before any lookup.
// "GOOD" duplicates "good" regardless of case and leaves lib null. IndexOfLibrary matches "Good"
// to index 0, and GetLibrary(1) is past the single entry.
TEST(VMLibraries, NamesAndDuplicates) {
  Folder folder;
  folder.Copy("fixgood", "good.vpd");
  folder.Copy("fixgood", "my_lib.vpd");
  TVMSandbox vm;
  folder.Use(vm);
  TLibrary* lib = nullptr;
  EXPECT_EQ(vm.Libraries.AddLibrary("my_lib", lbtAutoDetect, lib), E_INVALIDARG);
  ASSERT_EQ(vm.Libraries.AddLibrary("good", lbtAutoDetect, lib), S_OK);
  EXPECT_EQ(vm.Libraries.AddLibrary("GOOD", lbtAutoDetect, lib), E_INVALIDARG);
  EXPECT_EQ(lib, nullptr);
  int32_t i = -1;
  EXPECT_EQ(vm.Libraries.IndexOfLibrary("Good", &i), S_OK);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(vm.Libraries.IndexOfLibrary("bad", &i), E_INVALIDARG);
  EXPECT_EQ(vm.Libraries.GetLibrary(1, lib), E_INVALIDARG);
  // A type fixed in advance looks for that extension only.
  EXPECT_EQ(vm.Libraries.AddLibrary("good2", lbtVpm, lib), E_INVALIDARG);
}

// A sandbox with fixgood loaded from its own folder. The error hook is set only after loading, so
// errors records run errors only.
struct Loaded {
  Folder folder;
  TVMSandbox vm;
  std::vector<int32_t> errors;
  Loaded() {
    folder.Copy("fixgood", "fixgood.vpd");
    folder.Use(vm);
    TLibrary* lib = nullptr;
    EXPECT_EQ(vm.Libraries.AddLibrary("FixGood", lbtAutoDetect, lib), S_OK);
    // Only the code is kept; the place arguments are ignored here.
    vm.OnException = [this](int32_t c, const std::string&, int32_t, int32_t, int32_t) { errors.push_back(c); };
  }
  // An empty library name lets AddExternalFunction search the loaded libraries; on failure the
  // expectation fails and null is returned.
  TFunction* Bind(const char* name) {
    TFunction* fn = nullptr;
    EXPECT_EQ(vm.Functions.AddExternalFunction("", name, fn), S_OK) << name;
    return fn;
  }
};

TEST(VMLibraries, BindingAndCalling) {
  Loaded l;
  // Probing does not add a function: only the Bind calls below change the function list.
  EXPECT_EQ(l.vm.Functions.ProbeExternalFunction("FixCount"), S_OK);
  EXPECT_EQ(l.vm.Functions.ProbeExternalFunction("nothing"), VM_EXTFN_NOT_AVAILABLE);
  TFunction* add = l.Bind("FixAdd");
  ASSERT_NE(add, nullptr);
  // The function is stored under the lowercased name. LibIndex 0 is the first loaded library, and
  // LibData is the value that library gave for this function.
  EXPECT_EQ(add->Name, "fixadd");
  EXPECT_EQ(add->Kind, fkExternal);
  EXPECT_EQ(add->Flags, 3);
  EXPECT_EQ(add->LibIndex, 0);
  EXPECT_EQ(add->LibData, 1);
  ASSERT_EQ(add->Params.ItemCount(), 2);
  EXPECT_EQ(add->Params.Item(1)->Name, "second");
  TFunction* none = nullptr;
  // An unknown name is reported as not available; asking again for a name already bound (in any
  // case) is refused as a duplicate.
  EXPECT_EQ(l.vm.Functions.AddExternalFunction("", "nothing", none), VM_EXTFN_NOT_AVAILABLE);
  EXPECT_EQ(l.vm.Functions.AddExternalFunction("", "fixadd", none), E_INVALIDARG);  // already there

  // Binding by the library's own name, and by a name no library has.
  uint8_t flags = 0;
  int32_t index = -1, data = -1;
  IVMSfnLib* which = nullptr;
  // Binding through the library list, naming the library: fixcount is that library's function 1,
  // and which receives the loaded library's interface. A library name not loaded is refused.
  EXPECT_EQ(l.vm.Libraries.BindExternalFunction(&l.vm, kVMSResolveBind, "fixgood", "fixcount", &flags, &which, &index,
                                                &data, nullptr),
            S_OK);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(which, l.vm.Libraries.Item(0)->Intf);
  EXPECT_EQ(l.vm.Libraries.BindExternalFunction(&l.vm, kVMSResolveBind, "other", "fixcount", &flags, &which, &index,
                                                &data, nullptr),
            E_INVALIDARG);

  // The sandbox had no globals, so "g" is global 0; fixglobal is called with the name "g" and
  // returns that global's value.
  l.vm.Globals.AddVariable("g", 13)->Value = Variant("from the script");
  TFunction* global = l.Bind("fixglobal");
  TFunction* fail = l.Bind("fixfail");
  // Function indices are fixadd 0, fixglobal 1, fixfail 2, main 3. main calls fixadd(2.0, 3.5) and
  // pushes its result 5.5, then calls fixglobal("g") and pushes its result, so the stack ends with
  // exactly these two values.
  TFunction* main = AddScriptFunction(l.vm, "main", 0,
                                      {{opPUSHC, 0, Variant(2.0)}, {opPUSHC, 0, Variant(3.5)}, {opCALL, 0},
                                       {opPUSHFNR, 0}, {opPUSHC, 0, Variant("g")}, {opCALL, 1}, {opPUSHFNR, 1}});
  ASSERT_EQ(l.vm.RunFunction(main, true), S_OK);
  EXPECT_EQ(l.vm.StackItem(0), Variant(5.5));
  EXPECT_EQ(l.vm.StackItem(1), Variant("from the script"));
  EXPECT_EQ(global->Result, Variant("from the script"));
  // A failing call ends the run.
  l.vm.ResetStack();
  // CALL 2 is fixfail; the run ends there, so the following push never runs and the stack is left
  // empty.
  TFunction* bad = AddScriptFunction(l.vm, "bad", 0, {{opCALL, 2}, {opPUSHC, 0, Variant(1.0)}});
  (void)fail;
  EXPECT_EQ(l.vm.RunFunction(bad, true), E_FAIL);
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_EQ(l.errors[0], VM_EXTFNCLB_NOT_AVAILABLE);
  EXPECT_EQ(l.vm.ESP(), 0);
}

// fixcount counts its calls separately for each sandbox, so two sandboxes each count from zero,
// and destroying one keeps the other counting.
TEST(VMLibraries, EachSandboxKeepsItsOwnState) {
  auto countTwice = [](Loaded& l) {
    TFunction* count = l.Bind("fixcount");
    (void)count;
    TFunction* main = AddScriptFunction(l.vm, "main", 0, {{opCALL, 0}, {opCALL, 0}, {opPUSHFNR, 0}});
    EXPECT_EQ(l.vm.RunFunction(main, true), S_OK);
    // The top element, fixcount's result after its second call.
    return l.vm.StackItem(l.vm.ESP() - 1);
  };
  auto a = std::make_unique<Loaded>();
  Loaded b;
  EXPECT_EQ(countTwice(*a), Variant(int32_t{2}));
  a.reset();  // unloading one machine's library leaves the other's working
  EXPECT_EQ(countTwice(b), Variant(int32_t{2}));
  b.vm.ResetStack();
  TFunction* main = nullptr;
  // main is function 1 in b, after fixcount; b's counter kept its 2 from the first run, so two
  // more calls give 4.
  b.vm.Functions.FindFunction("main", main);
  EXPECT_EQ(b.vm.RunFunction(main, true), S_OK);
  EXPECT_EQ(b.vm.StackItem(0), Variant(int32_t{4}));
}

// Writes the machine image with and without the library file embedded and lists both with a Python
// script. The plain image names the library with embedded=0, the embedded one with the library's
// file size, and the bound function refers to its library by name.
TEST(VMLibraries, ImagesNameTheirLibraries) {
  Loaded l;
  l.Bind("fixcount");
  TMemoryStream plain, embedded;
  ASSERT_EQ(l.vm.WriteImage(plain, false), 0);
  ASSERT_EQ(l.vm.WriteImage(embedded, true), 0);
  const std::string size = std::to_string(fs::file_size(Fixture("fixgood")));
  TTempDir dir;
  const std::string py = "python3 '" + std::string(TF_TEST_SOURCE_DIR) + "/testdata/vmp_listing.py' ";
  const std::string both = ShellOutput(py + dir.Write("plain.vmp", plain.Bytes()) + " " +
                                       dir.Write("embedded.vmp", embedded.Bytes()));
  // The script prints a "== <path>" header for each file, so the output is split at the second
  // file's header.
  const size_t split = both.find("== " + dir.File("embedded.vmp"));
  ASSERT_NE(split, std::string::npos) << both;
  const std::string a = both.substr(0, split), b = both.substr(split);
  EXPECT_NE(a.find("library 'fixgood' version=100000000 kind=1 embedded=0"), std::string::npos) << a;
  EXPECT_NE(a.find("function 'fixcount' version=100000000 flags=3 kind=1\n    library 'fixgood'"), std::string::npos) << a;
  EXPECT_NE(b.find("library 'fixgood' version=100000000 kind=1 embedded=" + size), std::string::npos) << b;
  // The library stays usable after it was embedded.
  TFunction* main = AddScriptFunction(l.vm, "main", 0, {{opCALL, 0}});
  EXPECT_EQ(l.vm.RunFunction(main, true), S_OK);
  // The reader skips the embedded file and loads nothing.
  TVMSandbox back;
  // The stream was left at its end by WriteImage, so it is rewound before reading.
  embedded.SetPosition(0);
  ASSERT_EQ(back.ReadImage(embedded), 0);
  // The image keeps the library entry and its type, but the library is not loaded.
  ASSERT_EQ(back.Libraries.Count(), 1);
  EXPECT_FALSE(back.Libraries.Item(0)->Loaded);
  EXPECT_EQ(back.Libraries.Item(0)->fLibraryType, lbtVpd);
}

}  // namespace
