// The ISP driver's data: loading the shipped CPU signature database (done before every
// chip operation), and reading and writing memory images the size of the largest AVR
// flash (256 KB) and of the image limit (16 MiB) as Intel HEX and as raw files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport_testutil.h"
#include "WideString.h"
#include "uAVR_base.h"
#include "uAvrMemFile.h"
#include "uXmlDB.h"

namespace {

using TClockT = std::chrono::steady_clock;

template <class F>
double BestMs(int Runs, F&& Body) {
  double best = 1e300;
  for (int i = 0; i < Runs; ++i) {
    const auto t0 = TClockT::now();
    Body();
    best = std::min(best, std::chrono::duration<double, std::milli>(TClockT::now() - t0).count());
  }
  return best;
}

ComPtr<IuCMemFile> ImageOf(HRESULT (*Make)(IuCMemFile**), size_t Size) {
  ComPtr<IuCMemFile> f;
  Make(f.Put());
  auto s = ComPtr<IuCMemStream>::QueryFrom(f.Get());
  uint32_t x = 12345;
  for (size_t i = 0; i < Size; ++i) {
    x = x * 1103515245u + 12345u;
    const uint8_t b = static_cast<uint8_t>(x >> 16);
    s->WriteByte(&b);
  }
  return f;
}

// A generated database of N entries whose fuse list holds N names, every entry naming
// the last of them: what a hostile or generated file may hold.
std::string GeneratedDatabase(int N) {
  std::string fuses = "<FusesEnum><I Name=\"\"/>", cpus;
  for (int i = 0; i < N; ++i) {
    fuses += "<I Name=\"F" + std::to_string(i) + "\"/>";
    cpus += "<C><CpuName>C" + std::to_string(i) +
            "</CpuName><Sig byte1=\"1\" byte2=\"2\" byte3=\"3\" byte4=\"4\"/><FusesLow><B Bit=\"0\" Name=\"F" +
            std::to_string(N - 1) + "\" Default=\"1\"/></FusesLow></C>";
  }
  return "<CpuDB><LocksEnum><I Name=\"\"/></LocksEnum>" + fuses + "</FusesEnum><Signatures>" + cpus +
         "</Signatures></CpuDB>";
}

}  // namespace

int main() {
  const std::string db = std::string(TF_BIN_DIR) + "/CpuSignatures.xml";
  std::string err;
  PAvrCpuDatabase cpus;
  int code = 0;
  const double dbMs = BestMs(20, [&] { code = LoadCpuDatabase(db, err, cpus); });
  std::printf("CpuSignatures.xml: %zu CPUs, load %.2f ms (result %d)\n", cpus ? cpus->CpuTable.size() : 0, dbMs, code);
  const TAvrSignature m8 = {0x1E, 0x93, 0x07, 0};
  volatile const TAvrSigType* found = nullptr;
  // 1000 lookups take as many milliseconds as one takes microseconds.
  const double findUs = BestMs(5, [&] {
    for (int i = 0; i < 1000; ++i) found = cpus->FindCpu(m8);
  });
  std::printf("FindCpu of the ATmega8: %.3f us\n", findUs);

  TTempDir dir;
  // Yardstick: the shipped file, loaded above.
  for (int n : {5000, 10000, 40000}) {
    const std::string path = dir.Write("generated.xml", GeneratedDatabase(n));
    const uint64_t steps = XmlSteps();
    const double ms = BestMs(1, [&] { code = LoadCpuDatabase(path, err, cpus); });
    std::printf("generated database, %d entries and names (%zu KB): load %.1f ms, %.0f x the shipped file, %llu steps "
                "(result %d)\n",
                n, ReadFileText(path).size() / 1024, ms, ms / dbMs,
                static_cast<unsigned long long>(XmlSteps() - steps), code);
  }

  for (size_t size : {size_t(256 * 1024), size_t(kMaxImageSize)}) {
    const int runs = size > 1024 * 1024 ? 2 : 10;
    const std::u16string hex = Utf8ToUtf16(dir.File("image.hex")), raw = Utf8ToUtf16(dir.File("image.ucm"));
    ComPtr<IuCMemFile> h = ImageOf(NewHexFile, size), b = ImageOf(NewBinFile, size);
    const double saveHex = BestMs(runs, [&] { h->SaveToFile(hex.c_str()); });
    const double saveRaw = BestMs(runs, [&] { b->SaveToFile(raw.c_str()); });
    HRESULT hr = 0;
    const double loadHex = BestMs(runs, [&] { hr |= h->LoadFromFile(hex.c_str()); });
    const double loadRaw = BestMs(runs, [&] { hr |= b->LoadFromFile(raw.c_str()); });
    const double hexBytes = static_cast<double>(ReadFileText(dir.File("image.hex")).size());
    std::printf("%zu KB image: HEX save %.1f ms, load %.1f ms (%.0f MB/s of HEX text); raw save %.1f ms, load %.1f ms%s\n",
                size / 1024, saveHex, loadHex, hexBytes / 1e3 / loadHex, saveRaw, loadRaw, hr ? " FAILED" : "");
  }
  return 0;
}
