/*
 * Tests the shared bus logic through TLineRecorder, a subclass that appends each line operation to
 * a transcript and sends its waits to a TFakeWaiter. The tests check bit order, when MISO is
 * sampled, failure marking, the programming-mode pulse, the per-speed delays and the error texts.
 */
#include "uSpiBus_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AvrSim.h"

namespace {

// A bus whose lines are a transcript: "M1" MOSI, "C1" SCK, "R0" RESET, "I" a MISO read.
class TLineRecorder : public TSpiBusBase {
 public:
  explicit TLineRecorder(IWaiter& w) : TSpiBusBase(w) {}
  int Open(int) override { return 0; }
  void Close() override {}
  int Detect() override { return 0; }
  void SetMOSI(int Level) override { Mosi = Level, Log.push_back("M" + std::to_string(Level)); }
  void SetSCK(int Level) override {
    // Only a low-to-high change of SCK records MOSI, which gives the bit present at each clock
    // edge.
    if (Level && !Sck) MosiAtRise.push_back(Mosi);
    Sck = Level;
    Log.push_back("C" + std::to_string(Level));
  }
  void SetRESET(int Level) override { Log.push_back("R" + std::to_string(Level)); }
  bool GetMISO(int& Level) override {
    Log.push_back("I");
    if (MisoFails) return false;
    // Miso is replayed cyclically, and an empty vector reads as 1; so {1} gives 1 on every bit and
    // 0xFF for the byte.
    Level = Miso.empty() ? 1 : Miso[reads++ % Miso.size()];
    return true;
  }
  std::vector<std::string> Log;
  std::vector<int> MosiAtRise;
  std::vector<int> Miso;
  bool MisoFails = false;
  int Mosi = -1, Sck = 0;
  size_t reads = 0;
};

}  // namespace

TEST(SpiBus, WriteByteClocksMsbFirstAndEndsWithMosiHigh) {
  TFakeWaiter w;
  TLineRecorder bus(w);
  EXPECT_EQ(bus.WriteByte(0xAC), 0);
  EXPECT_EQ(bus.MosiAtRise, (std::vector<int>{1, 0, 1, 0, 1, 1, 0, 0}));
  EXPECT_EQ(bus.Mosi, 1);
  EXPECT_EQ(bus.Sck, 0);
  EXPECT_EQ(bus.Log.back(), "M1");
}

TEST(SpiBus, ReadByteSamplesMisoWithSckHigh) {
  TFakeWaiter w;
  struct Case {
    std::vector<int> miso;
    int want;
  };
  // The middle case, read MSB first, is 0101 0011, which is 0x53.
  for (const Case& c : {Case{{1}, 0xFF}, Case{{0, 1, 0, 1, 0, 0, 1, 1}, 0x53}, Case{{0}, 0x00}}) {
    TLineRecorder bus(w);
    bus.Miso = c.miso;
    EXPECT_EQ(bus.ReadByte(), c.want);
    EXPECT_EQ(bus.Mosi, 1);
    EXPECT_FALSE(bus.LineFailed());
    // Every reading is taken between a rise and the next fall of SCK.
    for (size_t i = 0; i < bus.Log.size(); ++i)
      if (bus.Log[i] == "I") {
        // Indexing i-1 and i+1 stays in range because ClockIn always sets SCK high before the read
        // and low after it.
        EXPECT_EQ(bus.Log[i - 1], "C1");
        EXPECT_EQ(bus.Log[i + 1], "C0");
      }
  }
}

TEST(SpiBus, FailedMisoReadCountsAsOneAndMarksTheBus) {
  TFakeWaiter w;
  TLineRecorder bus(w);
  bus.MisoFails = true;
  EXPECT_EQ(bus.ReadByte(), 0xFF);
  EXPECT_TRUE(bus.LineFailed());
  bus.ClearLineFailed();
  EXPECT_FALSE(bus.LineFailed());
}

TEST(SpiBus, ProgModePulsesResetWithItsWaits) {
  TFakeWaiter w;
  TLineRecorder bus(w);
  EXPECT_EQ(bus.ProgMode(true), 0);
  EXPECT_EQ(bus.Log, (std::vector<std::string>{"C0", "M1", "R0", "R1"}));
  // The waits are 20 ms, then FResetPulseMs 120, then FSettleMs 100: 240 ms in all, which is
  // 240000 µs.
  EXPECT_EQ(w.MsWaits, (std::vector<uint32_t>{20, 120, 100}));
  EXPECT_GE(w.SleptUs, 240000);
  bus.Log.clear();
  EXPECT_EQ(bus.ProgMode(false), 0);
  EXPECT_EQ(bus.Log, (std::vector<std::string>{"R0"}));
}

TEST(SpiBus, HalfClockDelayFollowsTheSpeed) {
  for (int speed = 0; speed < kSpiSpeedCount; ++speed) {
    TFakeWaiter w;
    TLineRecorder bus(w);
    bus.FSpeed = static_cast<uint8_t>(speed);
    // At sdSlow (10 µs), writing a byte waits 8 × 3 × 10 = 240 µs and reading one waits 8 × 2 × 10
    // = 160 µs.
    bus.WriteByte(0x00);
    EXPECT_EQ(w.SleptUs, 24 * HalfClockDelays[speed]) << speed;  // three per bit
    w.SleptUs = 0;
    bus.ReadByte();
    EXPECT_EQ(w.SleptUs, 16 * HalfClockDelays[speed]) << speed;  // two per bit
  }
}

TEST(SpiBus, ErrorTexts) {
  std::string t = "x";
  EXPECT_EQ(TSpiBusBase::ErrorText(36865, t), 0);
  EXPECT_EQ(t, "Can not open physical connection device (COM,LPT,..)!");
  EXPECT_EQ(TSpiBusBase::ErrorText(36866, t), 0);
  EXPECT_EQ(t, "Can not find hardware device (serial/parallel dongle)!");
  t = "kept";
  // 36867 is neither known code, so 1 is returned and the text keeps its old value.
  EXPECT_EQ(TSpiBusBase::ErrorText(36867, t), 1);
  EXPECT_EQ(t, "kept");
  EXPECT_STREQ(SpiSpeedNames[6], "sdSlowest");
}
