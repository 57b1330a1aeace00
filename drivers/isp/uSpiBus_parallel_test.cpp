/*
 * Tests TSpiBus_LPT against a simulated AVR wired to a simulated parallel port. LptRig builds the
 * bus with a factory that records each port number it is asked for and keeps a pointer to the
 * TSimLptIo it made. The tests use that pointer to read the register transcript or to pull the
 * port away.
 */
#include "uSpiBus_parallel.h"

#include <gtest/gtest.h>

#include "AvrSim.h"
#include "ComBase.h"

namespace {

struct LptRig {
  TFakeWaiter waiter;
  TSimAvr avr{TAvrChip{}, waiter.Clock()};
  TSimLptWiring wiring{avr};
  std::vector<std::string> transcript;
  std::vector<int> madeFor;
  bool opens = true;
  TSimLptIo* io = nullptr;
  std::unique_ptr<TSpiBus_LPT> bus;
  explicit LptRig(int port = 1, bool opens_ = true) : opens(opens_) {
    bus = std::make_unique<TSpiBus_LPT>(port, waiter, [this](int n) {
      madeFor.push_back(n);
      auto p = std::make_unique<TSimLptIo>(&wiring);
      p->Opens = opens;
      p->Transcript = &transcript;
      // io points at an accessor that the bus owns, so it is valid only while the bus keeps that
      // accessor.
      io = p.get();
      return p;
    });
  }
};

}  // namespace

TEST(SpiBusLpt, OpenWritesTheLatchesThenSetsTheSpareOutputs) {
  LptRig rig;
  EXPECT_EQ(rig.madeFor, std::vector<int>{1});
  // Three zero writes to the data, status and control registers are followed by five SetDataBit
  // writes, each 0x02 because only D1 is set.
  EXPECT_EQ(rig.transcript, (std::vector<std::string>{"W378=00", "W379=00", "W37A=00", "W378=02", "W378=02",
                                                      "W378=02", "W378=02", "W378=02"}));
  EXPECT_EQ(rig.bus->FInvert, kLineRESET);
  rig.transcript.clear();
  // Destroying the bus runs Close, which raises D3, D6, D7 and D2 in that order.
  rig.bus.reset();
  EXPECT_EQ(rig.transcript, (std::vector<std::string>{"W378=0A", "W378=4A", "W378=CA", "W378=CE"}));
}

TEST(SpiBusLpt, EveryPortNumberUsesBase378) {
  LptRig rig(2);
  EXPECT_EQ(rig.madeFor, std::vector<int>{2});
  EXPECT_EQ(rig.bus->BaseAddress(), 0x378);
  EXPECT_EQ(rig.transcript.front(), "W378=00");
}

TEST(SpiBusLpt, LinesOnDataBitsResetInverted) {
  LptRig rig;
  auto& bus = *rig.bus;
  bus.SetMOSI(1);
  EXPECT_EQ(bus.DataLatch() & 0x20, 0x20);
  bus.SetSCK(1);
  EXPECT_EQ(bus.DataLatch() & 0x10, 0x10);
  bus.SetRESET(1);
  // RESET is inverted, so SetRESET(1) clears D7 (0x80) and SetRESET(0) sets it.
  EXPECT_EQ(bus.DataLatch() & 0x80, 0x00);
  bus.SetRESET(0);
  EXPECT_EQ(bus.DataLatch() & 0x80, 0x80);
  // With no chip present, MISO floats high; the read is taken from the status register at 0x379.
  rig.avr.NoChip = true;
  int level = -1;
  rig.transcript.clear();
  ASSERT_TRUE(bus.GetMISO(level));
  EXPECT_EQ(level, 1);
  EXPECT_EQ(rig.transcript.back().substr(0, 5), "R379=");
}

TEST(SpiBusLpt, OutOfRangePortAndFailedOpen) {
  {
    // Port 4 is out of range, so the factory is never called and no accessor exists for Detect to
    // use.
    LptRig rig(4);
    EXPECT_TRUE(rig.madeFor.empty());
    EXPECT_EQ(rig.bus->Detect(), 36865);
    EXPECT_EQ(rig.bus->Open(0), E_INVALIDARG);
  }
  {
    // The factory's accessor fails to open, so it is dropped, and a later Open(3) fails the same
    // way.
    LptRig rig(1, false);
    EXPECT_FALSE(rig.bus->HasIo());  // the accessor that did not open is freed
    EXPECT_EQ(rig.bus->Detect(), 36865);
    EXPECT_EQ(rig.bus->Open(3), E_FAIL);
  }
}

TEST(SpiBusLpt, LoopTestHoldsWithEitherLoop) {
  {
    LptRig rig;
    rig.transcript.clear();
    EXPECT_EQ(rig.bus->Connect(), 0);
    EXPECT_EQ(rig.bus->DataLatch() & 0x03, 0x02);  // D0 low, D1 high at the end
  }
  {
    LptRig rig;
    // With neither loop wired, neither PE nor BUSY follows its data bit, so Connect reports 36866.
    rig.wiring.LoopWired = false;
    EXPECT_EQ(rig.bus->Connect(), 36866);
  }
  {
    // Only D1-BUSY wired.
    struct OnlyBusy : TSimLptIo {
      using TSimLptIo::TSimLptIo;
      int PortIn(uint16_t Port, uint8_t& Value) override {
        int r = TSimLptIo::PortIn(Port, Value);
        // Clearing bit 5 keeps PE low, so only the D1–BUSY loop can make the test pass.
        Value &= static_cast<uint8_t>(~0x20);
        return r;
      }
    };
    TFakeWaiter w;
    TSimAvr avr(TAvrChip{}, w.Clock());
    TSimLptWiring wiring(avr);
    TSpiBus_LPT bus(1, w, [&](int) { return std::make_unique<OnlyBusy>(&wiring); });
    EXPECT_EQ(bus.Connect(), 0);
  }
}

TEST(SpiBusLpt, APulledPortMarksTheBusFailed) {
  LptRig rig;
  // A pulled port fails its reads, so each bit counts as 1 and the bus is marked failed.
  rig.io->Pulled = true;
  EXPECT_EQ(rig.bus->ReadByte(), 0xFF);
  EXPECT_TRUE(rig.bus->LineFailed());
}
