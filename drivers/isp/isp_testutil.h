// Helpers shared by the ISP driver's tests: a programmer on a simulated chip behind a
// fake serial port, records built from the tool chain's chip facts, images from bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AvrSim.h"
#include "uAVR_at90.h"
#include "uAvrMemFile.h"
#include "uSpiBus_serial.h"

namespace isp_test {

// A database record for a chip: its signature and sizes, erase first, the given type
// and the chip's avrdude times as WriteDelay and EraseDelay (rounded up to ms).
TAvrSigType RecordFor(const TAvrChip& chip, uint8_t cpuType, const std::string& name = "TestChip");
PAvrCpuDatabase DatabaseOf(std::vector<TAvrSigType> records);

ComPtr<IuCMemStream> ImageOf(const std::vector<uint8_t>& bytes);
// Bytes 0..n-1 of a pattern that has no $FF word and differs from word to word.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1);

// One chip on the fake serial dongle, with a programmer whose database holds Record.
struct TRig {
  TRig(const TAvrChip& chip, const TAvrSigType& record);
  TFakeClock clock;
  TFakeWaiter waiter;
  TSimAvr avr;
  TSimComWiring wiring{avr};
  TSimComPort* port = nullptr;
  std::unique_ptr<TSpiBus_COM> bus;
  std::unique_ptr<TmCAtgeneric> prog;
};

// What an IAvrEvent sink was told: "P 50", "S 123 byte/sec", "L 32768 Writing flash...".
class TAvrEventLog : public TComObject<IAvrEvent> {
 public:
  void Progress(int32_t Percent) override;
  void Status(const char16_t* Text) override;
  void Log(const char16_t* Text, int32_t Color) override;
  void ProcessMessages() override;
  std::vector<std::string> Events;
  int Pumps = 0;
  std::function<void()> OnPump;
};

}  // namespace isp_test

namespace isp_test {
// Writes bytes as an Intel HEX file through the image writer.
void WriteHexFile(const std::string& path, const std::vector<uint8_t>& bytes);
// The shipped database in the build's program folder.
std::string ShippedDatabase();
}  // namespace isp_test
