/*
 * Drives the dongle through an ISerialPort, which is a TSerialPort unless one is given. MOSI, SCK
 * and RESET are the DTR, RTS and break outputs, and MISO is CTS, each passed through LineLevel.
 * Open names the port COM<n> at 9600 8N1 and drops all three outputs. FPort stays 0 until that
 * succeeds, and every line operation does nothing while it is 0. Close releases the lines first,
 * then purges and closes the handle.
 */
#include "uSpiBus_serial.h"

#include "ComBase.h"

TSpiBus_COM::TSpiBus_COM(int Port, IWaiter& Waiter, std::unique_ptr<ISerialPort> Serial)
    : TSpiBusBase(Waiter), FHandle(Serial ? std::move(Serial) : std::make_unique<TSerialPort>()) {
  Open(Port);
}

TSpiBus_COM::~TSpiBus_COM() { Close(); }

int TSpiBus_COM::Open(int Port) {
  if (HandleValid()) Close();
  FPort = 0;
  FOpenError.clear();
  // FPort was just set to 0, so port number 0 returns success without opening anything.
  if (Port == FPort) return 0;
  try {
    FHandle->Open("COM" + std::to_string(Port), TSerialFormat{9600, 8, TParity::None, TStopBits::One});
    // The lines are ours to switch: Linux raises DTR and RTS on open.
    FHandle->SetDtr(false);
    FHandle->SetRts(false);
    FHandle->SetBreak(false);
    FHandle->Purge(true, true);
  } catch (const std::exception& e) {
    FOpenError = e.what();
    try {
      FHandle->Close();
    } catch (...) {
    }
    return E_FAIL;
  }
  FPort = Port;
  return 0;
}

void TSpiBus_COM::Close() {
  if (FPort != 0) {
    // ReleaseLines must run before FPort is cleared, because the setters do nothing while FPort is
    // 0.
    ReleaseLines();
    FPort = 0;
  }
  if (HandleValid()) {
    try {
      FHandle->Purge(true, true);
      FHandle->Close();
    } catch (...) {
    }
  }
}

void TSpiBus_COM::ReleaseLines() {
  SetSCK(0);
  // The released levels go through LineLevel, so a line whose FInvert bit is set ends up high.
  SetMOSI(0);
  SetRESET(0);
}

void TSpiBus_COM::SetMOSI(int Level) {
  if (FPort == 0) return;
  if (!FHandle->SetDtr(LineLevel(kLineMOSI, Level))) MarkLineFailed();
}

void TSpiBus_COM::SetSCK(int Level) {
  if (FPort == 0) return;
  if (!FHandle->SetRts(LineLevel(kLineSCK, Level))) MarkLineFailed();
}

void TSpiBus_COM::SetRESET(int Level) {
  if (FPort == 0) return;
  if (!FHandle->SetBreak(LineLevel(kLineRESET, Level))) MarkLineFailed();
}

bool TSpiBus_COM::GetMISO(int& Level) {
  if (FPort == 0) return false;
  auto in = FHandle->ModemInputs();
  if (!in) return false;
  Level = LineLevel(kLineMISO, in->Cts);
  return true;
}

bool TSpiBus_COM::Dsr(bool& On) {
  auto in = FHandle->ModemInputs();
  if (!in) return false;
  On = in->Dsr;
  return true;
}

bool TSpiBus_COM::LoopTest() {
  ReleaseLines();
  IWaiter& w = Waiter();
  bool ok = true;
  bool dsr = false;
  w.WaitMs(100);
  // RTS goes high, low, then high, and DSR must follow it 50 ms later each time; the first
  // mismatch or failed read stops the check. Writing RTS directly leaves no failure in the
  // line-failed flag.
  for (bool level : {true, false, true}) {
    FHandle->SetRts(level);  // the loop is wired to the pin, whatever FInvert says
    w.WaitMs(50);
    if (!Dsr(dsr) || dsr != level) {
      ok = false;
      break;
    }
  }
  ReleaseLines();
  return ok;
}

int TSpiBus_COM::Detect() {
  // Without an open handle and a nonzero FPort, the loop test would have no lines to switch.
  if (!HandleValid() || FPort == 0) return kSpiErrNotOpen;
  return LoopTest() ? 0 : kSpiErrNoDongle;
}
