/*
 * Builds the pieces the ISP tests assemble: database records and databases from simulated chip
 * facts, in-memory images from byte vectors, and repeatable byte patterns. TRig joins a
 * TmCAtgeneric programmer through a TSpiBus_COM and a fake port to a TSimAvr. TAvrEventLog turns
 * what the programmer reports into text lines a test can compare.
 */
#include "isp_testutil.h"

#include "WideString.h"

namespace isp_test {

TAvrSigType RecordFor(const TAvrChip& chip, uint8_t cpuType, const std::string& name) {
  TAvrSigType r;
  r.CpuName = name;
  r.CpuType = cpuType;
  r.Sig1 = chip.Sig[0];
  r.Sig2 = chip.Sig[1];
  r.Sig3 = chip.Sig[2];
  r.EraseBeforeFlash = 1;
  r.FlashSize = static_cast<int32_t>(chip.FlashBytes);
  r.EepromSize = static_cast<int32_t>(chip.EepromBytes);
  // A chip without pages gets -1 in both page fields; an 8192-byte flash with 64-byte pages gets
  // 128 pages.
  r.FlashPageSize = chip.PageBytes ? static_cast<int32_t>(chip.PageBytes) : -1;
  r.FlashPages = chip.PageBytes ? static_cast<int32_t>(chip.FlashBytes / chip.PageBytes) : -1;
  // Microseconds are rounded up to whole milliseconds: 4500 becomes 5, 4000 stays 4, and 0 stays
  // 0.
  r.WriteDelay = static_cast<int32_t>((chip.PageWriteUs + 999) / 1000);
  r.EraseDelay = static_cast<int32_t>((chip.EraseUs + 999) / 1000);
  return r;
}

PAvrCpuDatabase DatabaseOf(std::vector<TAvrSigType> records) {
  auto db = std::make_shared<TAvrCpuDatabase>();
  db->CpuTable = std::move(records);
  return db;
}

ComPtr<IuCMemStream> ImageOf(const std::vector<uint8_t>& bytes) {
  ComPtr<IuCMemFile> file;
  NewBinFile(file.Put());
  auto image = file.As<IuCMemStream>();
  for (uint8_t b : bytes) image->WriteByte(&b);
  // Rewound so the reader starts from the first byte rather than the end of what was written.
  image->Rewind();
  return image;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // The seed is scrambled first, so neighbouring seeds do not start from neighbouring states.
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    // Bits 16 and up taken modulo 0xFF give 0 to 254, so no byte, and hence no word, equals the
    // erased value 0xFF.
    out[i] = static_cast<uint8_t>((x >> 16) % 0xFF);  // never $FF
  }
  return out;
}

// avr runs on waiter's clock, so the chip's busy times pass only as the programmer waits. The bus
// owns the port, and port keeps a plain pointer to it.
TRig::TRig(const TAvrChip& chip, const TAvrSigType& record) : avr(chip, waiter.Clock()) {
  auto p = std::make_unique<TSimComPort>(clock, wiring);
  port = p.get();
  bus = std::make_unique<TSpiBus_COM>(1, waiter, std::move(p));
  prog = std::make_unique<TmCAtgeneric>(bus.get(), waiter);
  prog->UseDatabase(DatabaseOf({record}));
}

void TAvrEventLog::Progress(int32_t Percent) { Events.push_back("P " + std::to_string(Percent)); }
void TAvrEventLog::Status(const char16_t* Text) { Events.push_back("S " + Utf16ToUtf8(Text)); }
void TAvrEventLog::Log(const char16_t* Text, int32_t Color) {
  Events.push_back("L " + std::to_string(Color) + " " + Utf16ToUtf8(Text));
}
// Counts each pump and then runs OnPump, which lets a test act in the middle of an operation.
void TAvrEventLog::ProcessMessages() {
  ++Pumps;
  if (OnPump) OnPump();
}

}  // namespace isp_test

namespace isp_test {

void WriteHexFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  ComPtr<IuCMemFile> file;
  NewHexFile(file.Put());
  auto image = file.As<IuCMemStream>();
  for (uint8_t b : bytes) image->WriteByte(&b);
  file->SaveToFile(Utf8ToUtf16(path).c_str());
}

std::string ShippedDatabase() { return std::string(TF_BIN_DIR) + "/CpuSignatures.xml"; }

}  // namespace isp_test
