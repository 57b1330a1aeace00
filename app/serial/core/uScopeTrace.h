// The bit oscilloscope without pixels: a ring of bit samples fed with received bytes and
// the grid and trace of one paint as plain lines and points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TScopePoint {
  int X = 0, Y = 0;
  friend bool operator==(const TScopePoint&, const TScopePoint&) = default;
};

struct TScopeGrid {
  // Dotted vertical lines from Top to Bottom at each X.
  std::vector<int> VerticalX;
  int Top = 0, Bottom = 0;
  // The solid centre line from x 0 to Width.
  int CenterY = 0;
  int Width = 0;
};

inline constexpr uint32_t kScopeGridColor = 0x202020;   // $00BBGGRR
inline constexpr uint32_t kScopeTraceColor = 0x008080;

class TScopeModel {
 public:
  static constexpr size_t kRingSize = 5120;
  static constexpr uint8_t kSampleHigh = 78;
  static constexpr uint8_t kSampleLow = 178;
  static constexpr int kDefaultZoom = 500;
  static constexpr int kZoomStep = 100;

  TScopeModel() { Clear(); }

  // Zero ring, both indices 0, zoom back to its default.
  void Clear();

  // Stores the byte's bits, most significant first. True when the byte starts a pass over
  // the ring, where the echo in the log begins a new line.
  bool AddByte(uint8_t byte);

  int Zoom() const { return zoom_; }
  void ZoomIn();
  void ZoomOut();
  void ZoomAll() { zoom_ = kDefaultZoom; }

  // The view stops reading while frozen; the model only keeps the state.
  bool Frozen() const { return frozen_; }
  bool ToggleFreeze() { return frozen_ = !frozen_; }

  size_t WriteIndex() const { return write_; }
  size_t DrawIndex() const { return draw_; }
  uint8_t Sample(size_t i) const { return ring_[i % kRingSize]; }

  TScopeGrid Grid(int width, int height) const;

  // One paint's trace as a polyline: the pen starts at the first point without drawing and
  // draws to each following one. When the samples run past the right edge the sweep is
  // full: both indices return to 0 and the trace is empty (the paint shows the grid only).
  // When more than a sweep came in since the last paint, the newest complete sweep moves
  // to the ring's start and is the trace instead.
  std::vector<TScopePoint> Trace(int width, int height);

 private:
  std::array<uint8_t, kRingSize> ring_{};
  size_t write_ = 0;
  size_t draw_ = 0;
  size_t shown_ = 0;  // samples of the last paint's trace
  int zoom_ = kDefaultZoom;
  bool frozen_ = false;
};

// The byte as it is echoed to the status log: one character, UTF-8. Control codes other
// than TAB, CR and LF show as a middle dot so nothing invisible reaches the log.
std::string ScopeByteText(uint8_t byte);
// "#065" for 65.
std::string ScopeByteStatus(uint8_t byte);
