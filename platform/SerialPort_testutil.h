// A pseudo-terminal pair standing in for a serial line: the program opens SlavePath
// through TSerialPort, the test plays the peer on the master side.
#pragma once

#include <string>
#include <string_view>

class TPtyPair {
 public:
  TPtyPair();  // throws std::runtime_error when no pseudo terminal can be made
  ~TPtyPair();
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  const std::string& SlavePath() const { return m_slave; }
  int MasterFd() const { return m_master; }
  void PeerWrite(std::string_view bytes);
  // Reads from the master until n bytes came or timeoutMs passed.
  std::string PeerRead(size_t n, int timeoutMs = 5000);
  void CloseMaster();

 private:
  int m_master = -1;
  int m_keepSlave = -1;  // keeps the slave side from hanging up between opens
  std::string m_slave;
};
