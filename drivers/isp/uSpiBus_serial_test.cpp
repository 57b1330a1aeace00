/*
 * Tests TSpiBus_COM on a TSimComPort wired to a simulated AVR. ComRig gives the bus its port and
 * keeps a raw pointer to it. The rig also takes the COM number and an optional open error, so a
 * failed open can be simulated.
 */
#include "uSpiBus_serial.h"

#include <gtest/gtest.h>

#include "AvrSim.h"

namespace {

struct ComRig {
  TFakeClock clock;
  TFakeWaiter waiter;
  TSimAvr avr{TAvrChip{}, waiter.Clock()};
  TSimComWiring wiring{avr};
  TSimComPort* port = nullptr;
  std::unique_ptr<TSpiBus_COM> bus;
  explicit ComRig(int number = 3, std::string openError = {}) {
    auto p = std::make_unique<TSimComPort>(clock, wiring);
    // port stays valid only while the bus owns the TSimComPort.
    port = p.get();
    port->OpenError = openError;
    bus = std::make_unique<TSpiBus_COM>(number, waiter, std::move(p));
  }
};

}  // namespace

TEST(SpiBusCom, OpensAt9600With8N1AndDropsTheLinesAtOnce) {
  ComRig rig;
  EXPECT_TRUE(rig.port->IsOpen());
  EXPECT_EQ(rig.port->Name(), "COM3");
  EXPECT_EQ(rig.port->Format(), (TSerialFormat{9600, 8, TParity::None, TStopBits::One}));
  EXPECT_FALSE(rig.port->Dtr());
  EXPECT_FALSE(rig.port->Rts());
  EXPECT_FALSE(rig.port->Break());
  EXPECT_GE(rig.port->PurgeCount, 1);
  EXPECT_EQ(rig.bus->PortNumber(), 3);
  // Connect defaults to Detect, and the wired RTS–DSR loop makes it succeed.
  EXPECT_EQ(rig.bus->Connect(), 0);
}

TEST(SpiBusCom, LinesMapOntoModemLinesWithInversion) {
  ComRig rig;
  auto& bus = *rig.bus;
  bus.SetMOSI(1);
  bus.SetSCK(1);
  bus.SetRESET(1);
  EXPECT_TRUE(rig.port->Dtr());
  EXPECT_TRUE(rig.port->Rts());
  EXPECT_TRUE(rig.port->Break());
  // With these three bits inverted, a requested 1 drives each line low.
  bus.FInvert = kLineMOSI | kLineRESET | kLineSCK;
  bus.SetMOSI(1);
  bus.SetSCK(1);
  bus.SetRESET(1);
  EXPECT_FALSE(rig.port->Dtr());
  EXPECT_FALSE(rig.port->Rts());
  EXPECT_FALSE(rig.port->Break());
  int level = -1;
  rig.avr.NoChip = true;  // MISO floats high on CTS
  ASSERT_TRUE(bus.GetMISO(level));
  EXPECT_EQ(level, 1);
  // Inverting MISO alone turns the floating-high CTS into 0.
  bus.FInvert = kLineMISO;
  ASSERT_TRUE(bus.GetMISO(level));
  EXPECT_EQ(level, 0);
}

TEST(SpiBusCom, LoopTestFindsTheDongleOrTellsWhichFails) {
  {
    ComRig rig;
    rig.wiring.LoopWired = false;
    EXPECT_EQ(rig.bus->Detect(), 36866);
  }
  {
    // DSR stuck on: the first reading matches, the second does not.
    ComRig rig;
    int readings = 0;
    rig.port->HasModemInputs = true;
    rig.wiring.LoopWired = true;
    // DSR is always reported on: RTS high matches and RTS low does not, so the loop stops after
    // two readings.
    struct StuckPort : TSimComPort {
      using TSimComPort::TSimComPort;
      int* n = nullptr;
      std::optional<TModemInputs> ModemInputs() override {
        ++*n;
        TModemInputs in;
        in.Dsr = true;
        return in;
      }
    };
    auto p = std::make_unique<StuckPort>(rig.clock, rig.wiring);
    p->n = &readings;
    TSpiBus_COM bus(4, rig.waiter, std::move(p));
    EXPECT_EQ(bus.Detect(), 36866);
    EXPECT_EQ(readings, 2);
  }
  {
    ComRig rig;
    rig.waiter.MsWaits.clear();
    EXPECT_EQ(rig.bus->Detect(), 0);
    // The first 100 ms wait follows the initial release; after it comes one 50 ms wait for each of
    // the three RTS levels.
    EXPECT_EQ(rig.waiter.MsWaits, (std::vector<uint32_t>{100, 50, 50, 50}));
    EXPECT_FALSE(rig.port->Rts());  // released again
  }
}

TEST(SpiBusCom, AFailedOpenIsPortNotOpen) {
  // The given error makes the port's open fail, so its message reaches OpenError and FPort stays
  // 0.
  ComRig rig(5, "COM5 (/dev/ttyS4): no such device");
  EXPECT_FALSE(rig.port->IsOpen());
  EXPECT_EQ(rig.bus->PortNumber(), 0);
  EXPECT_EQ(rig.bus->Connect(), 36865);
  EXPECT_NE(rig.bus->OpenError().find("no such device"), std::string::npos);
  rig.bus->SetMOSI(1);  // nothing happens on a closed bus
  int level;
  EXPECT_FALSE(rig.bus->GetMISO(level));
}

TEST(SpiBusCom, PortZeroOpensNothing) {
  // Port 0 returns success before the port is touched, leaving the bus closed.
  ComRig rig(0);
  EXPECT_FALSE(rig.port->IsOpen());
  EXPECT_EQ(rig.bus->Detect(), 36865);
}

TEST(SpiBusCom, CloseReleasesTheLinesAndThePort) {
  ComRig rig;
  rig.bus->SetMOSI(1);
  rig.bus->SetRESET(1);
  rig.bus->Close();
  EXPECT_FALSE(rig.port->IsOpen());
  EXPECT_FALSE(rig.port->Dtr());
  EXPECT_FALSE(rig.port->Break());
  // The port now reports closed, so the destructor's Close later skips the handle and CloseCount
  // stays 1.
  EXPECT_EQ(rig.port->CloseCount, 1);
}

TEST(SpiBusCom, APulledAdapterMarksTheBusFailed) {
  ComRig rig;
  rig.port->Pulled = true;
  // The port is pulled, so WriteByte's line writes fail and mark the bus. After clearing the flag,
  // every MISO read fails, each counts as 1, and ReadByte returns 0xFF.
  rig.bus->WriteByte(0x30);
  EXPECT_TRUE(rig.bus->LineFailed());
  rig.bus->ClearLineFailed();
  EXPECT_EQ(rig.bus->ReadByte(), 0xFF);
  EXPECT_TRUE(rig.bus->LineFailed());
}
