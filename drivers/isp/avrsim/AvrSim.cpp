/*
 * Simulates an AVR chip's serial programming at the pin level, together with fake serial and
 * parallel port layers wired to it. AvrChipFacts derives sizes and signature bytes from the
 * avr-gcc headers and timing delays from avrdude.conf, and caches the result per MCU and
 * description. TSimAvr shifts 32-bit frames in on rising SCK edges, drives MISO on falling edges,
 * and executes each frame after its fourth byte. Erase and writes open a busy window measured with
 * the supplied clock, and frames sent inside that window are recorded as violations. The wiring
 * classes map modem lines or parallel data bits onto the chip's pins and feed MISO back as CTS or
 * a status bit.
 */
#include "AvrSim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "uInpOut32.h"

namespace {

// Throws when the process cannot be started or exits with a non-zero status. Only stdout is
// collected; callers redirect stderr themselves.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("failed: " + cmd);
  return out;
}

// A number as the preprocessor left it: "0x1FFF", "(0x3FFFFUL)", "64"; -1 for a name.
long PreprocessedNumber(std::string s) {
  while (!s.empty() && (s.front() == '(')) s.erase(0, 1);
  // A token that does not start with a digit after the parentheses is stripped is a macro name
  // left unexpanded, so the result is -1. Otherwise strtol with base 0 reads the hex prefix and
  // stops at ")" or "UL"; for example, "(0x3FFFFUL)" yields 262143.
  if (s.empty() || !isdigit(static_cast<unsigned char>(s[0]))) return -1;
  return std::strtol(s.c_str(), nullptr, 0);
}

// A delay of -1 means the part does not set it, so ResolvedPart can fill it from an ancestor.
struct TDudePart {
  std::string Id, Parent, Desc;
  long EraseUs = -1, FlashWriteUs = -1, EepromWriteUs = -1;
};

// Returns the text between the first and last double quote, so ` "ATmega8";` gives ATmega8. A
// value with fewer than two quotes is returned whole.
std::string Unquote(const std::string& v) {
  auto a = v.find('"');
  auto b = v.rfind('"');
  return a == std::string::npos || b <= a ? v : v.substr(a + 1, b - a - 1);
}

// avrdude's parts with the three delays we need; a part inherits from its parent.
const std::vector<TDudePart>& DudeParts() {
  // Parsed once, on first use. If the file cannot be read, the initializer throws and the next
  // call tries again.
  static std::vector<TDudePart> parts = [] {
    std::vector<TDudePart> out;
    std::ifstream in("/etc/avrdude.conf");
    if (!in) throw std::runtime_error("cannot read /etc/avrdude.conf");
    std::string line, memory;
    TDudePart* cur = nullptr;
    while (std::getline(in, line)) {
      auto h = line.find('#');
      if (h != std::string::npos) line.erase(h);
      std::istringstream ls(line);
      std::string key;
      ls >> key;
      if (key == "part") {
        out.emplace_back();
        cur = &out.back();
        std::string word;
        if (ls >> word && word == "parent") {
          std::string p;
          ls >> p;
          cur->Parent = Unquote(p);
        }
        memory.clear();
        continue;
      }
      // Lines before the first "part" are ignored.
      if (!cur) continue;
      if (key == "memory") {
        std::string m;
        ls >> m;
        memory = Unquote(m);
        continue;
      }
      // A lone ";" closes the current memory block. Outside a memory block it is ignored, because
      // the next "part" line clears the block state anyway.
      if (key == ";" && !memory.empty()) {
        memory.clear();
        continue;
      }
      std::string eq, value;
      ls >> eq;
      // The rest of the line is the value, for example " 4000;". atol stops at the ";".
      std::getline(ls, value);
      if (eq != "=") continue;
      if (memory.empty()) {
        if (key == "id") cur->Id = Unquote(value);
        if (key == "desc") cur->Desc = Unquote(value);
        if (key == "chip_erase_delay") cur->EraseUs = std::atol(value.c_str());
      } else if (key == "min_write_delay") {
        if (memory == "flash") cur->FlashWriteUs = std::atol(value.c_str());
        if (memory == "eeprom") cur->EepromWriteUs = std::atol(value.c_str());
      }
    }
    return out;
  }();
  return parts;
}

// Takes the first part whose description matches exactly, then walks its parent chain. Each delay
// still unset is taken from the nearest ancestor that has it.
TDudePart ResolvedPart(const std::string& desc) {
  const auto& parts = DudeParts();
  auto byId = [&](const std::string& id) -> const TDudePart* {
    for (const auto& p : parts)
      if (p.Id == id) return &p;
    return nullptr;
  };
  for (const auto& p : parts) {
    if (p.Desc != desc) continue;
    TDudePart r = p;
    for (const TDudePart* up = byId(p.Parent); up; up = byId(up->Parent)) {
      if (r.EraseUs < 0) r.EraseUs = up->EraseUs;
      if (r.FlashWriteUs < 0) r.FlashWriteUs = up->FlashWriteUs;
      if (r.EepromWriteUs < 0) r.EepromWriteUs = up->EepromWriteUs;
    }
    return r;
  }
  throw std::runtime_error("avrdude has no part " + desc);
}

}  // namespace

TAvrChip AvrChipFacts(const std::string& mcu, const std::string& avrdudeDesc) {
  static std::mutex lock;
  static std::map<std::string, TAvrChip> cache;
  // The whole lookup runs under the lock, so concurrent first calls for the same key start avr-gcc
  // only once.
  std::lock_guard<std::mutex> guard(lock);
  if (auto it = cache.find(mcu + "/" + avrdudeDesc); it != cache.end()) return it->second;

  // A marker line of macros is preprocessed after including avr/io.h. rfind picks the marker's
  // last occurrence, and +5 skips the word "TFSIM".
  std::string out = RunCommand(
      "printf '#include <avr/io.h>\\nTFSIM SIGNATURE_0 SIGNATURE_1 SIGNATURE_2 FLASHEND SPM_PAGESIZE E2END\\n' | "
      "avr-gcc -mmcu=" + mcu + " -E -P -x c - 2>/dev/null");
  auto at = out.rfind("TFSIM");
  if (at == std::string::npos) throw std::runtime_error("avr-gcc does not know " + mcu);
  std::istringstream ls(out.substr(at + 5));
  std::string f[6];
  for (auto& s : f) ls >> s;
  TAvrChip c;
  c.Mcu = mcu;
  for (int i = 0; i < 3; ++i) c.Sig[i] = static_cast<uint8_t>(PreprocessedNumber(f[i]));
  // FLASHEND is the last address, so 1 is added: 0x1FFF gives 8192 bytes. A missing or
  // non-positive page size becomes 0, meaning the chip has no pages, and EEPROM is 0 when E2END is
  // missing.
  c.FlashBytes = static_cast<uint32_t>(PreprocessedNumber(f[3]) + 1);
  long page = PreprocessedNumber(f[4]);
  c.PageBytes = page > 0 ? static_cast<uint32_t>(page) : 0;
  long e2 = PreprocessedNumber(f[5]);
  c.EepromBytes = e2 > 0 ? static_cast<uint32_t>(e2 + 1) : 0;
  TDudePart p = ResolvedPart(avrdudeDesc);
  // Delays that no ancestor provides stay negative and become 0, so the chip is never busy for
  // that operation.
  c.EraseUs = static_cast<uint32_t>(p.EraseUs > 0 ? p.EraseUs : 0);
  c.PageWriteUs = static_cast<uint32_t>(p.FlashWriteUs > 0 ? p.FlashWriteUs : 0);
  c.EepromWriteUs = static_cast<uint32_t>(p.EepromWriteUs > 0 ? p.EepromWriteUs : 0);
  // Only at90s1200 answers 0x00 instead of echoing 0x53 in the enable frame's third byte.
  c.Echoes = mcu != "at90s1200";
  cache[mcu + "/" + avrdudeDesc] = c;
  return c;
}

TSimClock SteadySimClock() {
  return [] {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  };
}

// ---- the chip

TSimAvr::TSimAvr(TAvrChip chip, TSimClock clock)
    : Flash(chip.FlashBytes, 0xFF), Eeprom(chip.EepromBytes, 0xFF), FChip(std::move(chip)), FClock(std::move(clock)) {
  // The page buffer starts erased (0xFF). When the chip has no pages it still gets 2 bytes.
  FPage.assign(FChip.PageBytes ? FChip.PageBytes : 2, 0xFF);
}

// With NoChip set, MISO reads high whatever the protocol state.
bool TSimAvr::Miso() const { return NoChip ? true : FMiso; }

int TSimAvr::CountFrames(uint8_t b) const {
  int n = 0;
  for (const auto& f : Frames) n += f[0] == b;
  return n;
}

void TSimAvr::SetPins(bool mosi, bool sck, bool reset) {
  FMosi = mosi;
  // Any change of the reset pin discards programming state. Enable must be sent again, and the
  // first Skew rising edges are swallowed before bits count.
  if (reset != FReset) {
    if (Busy()) Spoil("RESET changed while busy");
    FReset = reset;
    FEnabled = false;
    FBit = -Skew;
    FShift = 0;
    FMiso = false;
    FExt = 0;
    if (reset) ++ResetRises;
  }
  if (sck != FSck) {
    FSck = sck;
    // Clock edges act only while the reset argument is true and a chip is present.
    if (FReset && !NoChip) sck ? Rise() : Fall();
  }
}

// Bits enter most significant first. Every eighth bit stores a frame byte, and the 32nd executes
// the frame and starts a new one.
void TSimAvr::Rise() {
  ++Clocks;
  if (FBit < 0) {
    ++FBit;
    return;
  }
  FShift = static_cast<uint8_t>((FShift << 1) | (FMosi ? 1 : 0));
  ++FBit;
  if (FBit % 8 == 0) FFrame[FBit / 8 - 1] = FShift;
  if (FBit == 32) {
    Execute();
    FBit = 0;
  }
}

// At each byte boundary, the output byte for the next frame byte is chosen and sent MSB first, one
// bit per falling edge. At bit 24, OutputFor(3) can already use the three bytes received.
void TSimAvr::Fall() {
  if (FBit < 0) return;
  if (FBit % 8 == 0) {
    FOut = OutputFor(FBit / 8);
    FOutBit = 7;
  } else if (FOutBit > 0) {
    --FOutBit;
  }
  FMiso = (FOut >> FOutBit) & 1;
}

// The extended byte, high byte and low byte form a word address that wraps at the flash size: with
// 4096 words, 0x1005 becomes 5. A chip with no flash gives 0.
uint32_t TSimAvr::WordAddr(uint8_t hi, uint8_t lo) const {
  uint32_t words = FChip.FlashBytes / 2;
  uint32_t a = (static_cast<uint32_t>(FExt) << 16) | (static_cast<uint32_t>(hi) << 8) | lo;
  return words ? a % words : 0;
}

uint8_t TSimAvr::ReadFlashByte(uint32_t byteAddr) const {
  // While busy, bytes of the page being written read 0xFF, and so do addresses past the end of
  // flash.
  if (Busy() && FBusyPage >= 0 && byteAddr >= FBusyPage && byteAddr < FBusyPage + FPage.size()) return 0xFF;
  return byteAddr < Flash.size() ? Flash[byteAddr] : 0xFF;
}

uint8_t TSimAvr::OutputFor(int byteIndex) const {
  const uint8_t* f = FFrame;
  if (byteIndex == 2 && f[0] == 0xAC && f[1] == 0x53) return FChip.Echoes ? 0x53 : 0x00;
  if (byteIndex != 3 || !FEnabled) return 0x00;
  switch (f[0]) {
    case 0x20: return ReadFlashByte(WordAddr(f[1], f[2]) * 2);
    case 0x28: return ReadFlashByte(WordAddr(f[1], f[2]) * 2 + 1);
    // The low two bits of the third byte select the signature byte; index 3 reads 0xFF.
    case 0x30: return (f[2] & 3) < 3 ? FChip.Sig[f[2] & 3] : 0xFF;
    case 0x38: return Calibration;
    case 0x58: return f[1] == 0x08 ? Fuses[1] : Lock;
    case 0x50: return f[1] == 0x08 ? Fuses[2] : Fuses[0];
    case 0xA0: {
      uint32_t a = (static_cast<uint32_t>(f[1]) << 8) | f[2];
      return Eeprom.empty() ? 0xFF : Eeprom[a % Eeprom.size()];
    }
    case 0xF0: return Busy() ? 0x01 : 0x00;
    default: return 0x00;
  }
}

// Besides recording the reason, zeroes the page being written, so a later verify of that page
// fails.
void TSimAvr::Spoil(const std::string& why) {
  Violations.push_back(why);
  if (FBusyPage >= 0)
    for (size_t i = 0; i < FPage.size() && FBusyPage + i < Flash.size(); ++i) Flash[FBusyPage + i] = 0x00;
}

// A page of -1 means no flash page is blocked from reading, for example during erase or an EEPROM
// write.
void TSimAvr::StartBusy(uint32_t us, int64_t page) {
  FBusyUntil = FClock() + us;
  FBusyPage = page;
}

void TSimAvr::Execute() {
  std::array<uint8_t, 4> f{FFrame[0], FFrame[1], FFrame[2], FFrame[3]};
  Frames.push_back(f);
  const bool reading = f[0] == 0xF0 || f[0] == 0x20 || f[0] == 0x28;
  // Only polling and flash reads may be sent while busy; any other frame is a violation.
  if (Busy() && !reading) {
    char b[64];
    std::snprintf(b, sizeof b, "sent while busy: %02X %02X %02X %02X", f[0], f[1], f[2], f[3]);
    Spoil(b);
  }
  // Until an enable frame arrives, every other frame is ignored.
  if (!FEnabled) {
    if (f[0] == 0xAC && f[1] == 0x53) FEnabled = true;
    return;
  }
  const uint32_t pageWords = FChip.PageBytes / 2;
  switch (f[0]) {
    case 0xAC:
      // Erase sets flash, EEPROM and lock to 0xFF and keeps the chip busy for the erase delay.
      if (f[1] == 0x80) {
        std::fill(Flash.begin(), Flash.end(), 0xFF);
        std::fill(Eeprom.begin(), Eeprom.end(), 0xFF);
        Lock = 0xFF;
        ++Erases;
        StartBusy(FChip.EraseUs, -1);
      } else if (f[1] >= 0xE0) {
        Lock = f[3];
        ++LockWrites;
      } else if (f[1] == 0xA0 || f[1] == 0xA8 || f[1] == 0xA4) {
        Fuses[f[1] == 0xA0 ? 0 : f[1] == 0xA8 ? 1 : 2] = f[3];
        ++FuseWrites;
      }
      break;
    case 0x40:
    case 0x48: {
      const int hiByte = f[0] == 0x48 ? 1 : 0;
      if (pageWords) {
        // The word index wraps within the page, and hiByte picks the odd byte of the word.
        uint32_t w = ((static_cast<uint32_t>(f[1]) << 8) | f[2]) % pageWords;
        FPage[w * 2 + hiByte] = f[3];
      } else {  // no pages: the byte goes straight into flash
        uint32_t a = WordAddr(f[1], f[2]) * 2 + hiByte;
        if (f[3] == 0xFF) break;  // programming $FF changes no cell
        // Programming can only clear bits, hence the AND. Bits of StuckMask at StuckAddr stay 1.
        Flash[a] &= static_cast<uint8_t>(f[3] | (a == StuckAddr ? StuckMask : 0));
        StartBusy(FChip.PageWriteUs, -1);
      }
      break;
    }
    case 0x4C: {
      if (!pageWords) break;
      // The address is rounded down to its page. With 32-word pages, word 0x45 gives page word
      // 0x40, which is byte 0x80.
      uint32_t start = (WordAddr(f[1], f[2]) / pageWords) * pageWords * 2;
      for (uint32_t i = 0; i < FChip.PageBytes && start + i < Flash.size(); ++i) {
        uint32_t a = start + i;
        Flash[a] &= static_cast<uint8_t>(FPage[i] | (a == StuckAddr ? StuckMask : 0));
      }
      // The buffer is reset to 0xFF so the next page starts erased.
      std::fill(FPage.begin(), FPage.end(), 0xFF);
      ++PageWrites;
      StartBusy(FChip.PageWriteUs, start);
      break;
    }
    case 0x4D:
      FExt = f[2];
      ++ExtAddrLoads;
      break;
    case 0xC0: {
      if (Eeprom.empty()) break;
      // EEPROM bytes are overwritten directly, not ANDed, and the address wraps at the EEPROM
      // size.
      uint32_t a = ((static_cast<uint32_t>(f[1]) << 8) | f[2]) % Eeprom.size();
      Eeprom[a] = f[3];
      ++EepromWrites;
      StartBusy(FChip.EepromWriteUs, -1);
      break;
    }
    default: break;
  }
}

// ---- wiring

void TSimComWiring::Lines(bool dtr, bool rts, bool brk) {
  FRts = rts;
  // DTR drives MOSI, RTS drives SCK, and break drives reset.
  FAvr.SetPins(dtr, rts, brk);
}
bool TSimComWiring::Cts() const { return FAvr.Miso(); }
// DSR mirrors RTS only when the loop is wired; CTS carries MISO.
bool TSimComWiring::Dsr() const { return LoopWired && FRts; }

TSimComPort::TSimComPort(IClock& clock, TSimComWiring& wiring) : TFakeSerialPort(clock), FWiring(wiring) {}

// Fails when the port is pulled or closed. Every accepted call is counted, but the wiring hears
// only real changes.
bool TSimComPort::Set(bool& line, bool on) {
  if (Pulled || !IsOpen()) return false;
  ++LineCalls;
  if (line != on) {
    line = on;
    FWiring.Lines(FDtr, FRts, FBreak);
  }
  return true;
}
bool TSimComPort::SetDtr(bool on) { return Set(FDtr, on); }
bool TSimComPort::SetRts(bool on) { return Set(FRts, on); }
bool TSimComPort::SetBreak(bool on) { return Set(FBreak, on); }
std::optional<TModemInputs> TSimComPort::ModemInputs() {
  if (Pulled || !IsOpen()) return std::nullopt;
  TModemInputs in;
  in.Cts = FWiring.Cts();
  in.Dsr = FWiring.Dsr();
  return in;
}

void TSimLptWiring::Data(uint8_t d) {
  FData = d;
  // D5 is MOSI, D4 is SCK, and a low D7 raises reset.
  FAvr.SetPins((d >> 5) & 1, (d >> 4) & 1, !((d >> 7) & 1));
}

uint8_t TSimLptWiring::Status() const {
  uint8_t s = 0;
  if (LoopWired) {
    if (FData & 0x01) s |= 0x20;     // D0 to PE
    if (!(FData & 0x02)) s |= 0x80;  // D1 to BUSY, whose register bit is inverted
  }
  // MISO appears in status bit 0x40.
  if (FAvr.Miso()) s |= 0x40;
  return s;
}

int TSimLptIo::OpenDriver() {
  FOpen = Opens;
  // Opening succeeds with 0 only when Opens is set; otherwise it returns 10.
  return FOpen ? 0 : 10;
}

// Returns 1 when the port is closed or pulled. Writes are logged as W<port>=<value> in hex, and
// only register 0, the data register, reaches the wiring.
int TSimLptIo::PortOut(uint16_t Port, uint8_t Value) {
  if (!FOpen || Pulled) return 1;
  if (Transcript) {
    char b[16];
    std::snprintf(b, sizeof b, "W%X=%02X", Port, Value);
    Transcript->push_back(b);
  }
  if (FWiring && LptRegisterOfAddress(Port) == 0) FWiring->Data(Value);
  return 0;
}

int TSimLptIo::PortIn(uint16_t Port, uint8_t& Value) {
  if (!FOpen || Pulled) return 1;
  Value = 0;
  // Only register 1, the status register, reads the wiring; every other register reads 0.
  if (FWiring && LptRegisterOfAddress(Port) == 1) Value = FWiring->Status();
  if (Transcript) {
    char b[16];
    std::snprintf(b, sizeof b, "R%X=%02X", Port, Value);
    Transcript->push_back(b);
  }
  return 0;
}

// No real sleep happens: both NowUs and SleptUs advance by the requested time.
void TFakeWaiter::WaitMs(uint32_t Ms) {
  MsWaits.push_back(Ms);
  NowUs += static_cast<int64_t>(Ms) * 1000;
  SleptUs += static_cast<int64_t>(Ms) * 1000;
}

void TFakeWaiter::WaitUs(int Us) {
  // Non-positive waits leave the clock unchanged.
  if (Us <= 0) return;
  NowUs += Us;
  SleptUs += Us;
}
