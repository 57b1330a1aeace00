#include "uScopeTrace.h"

#include <algorithm>
#include <climits>
#include <cmath>

void TScopeModel::Clear() {
  ring_.fill(0);
  write_ = 0;
  draw_ = 0;
  shown_ = 0;
  zoom_ = kDefaultZoom;
}

bool TScopeModel::AddByte(uint8_t byte) {
  const bool passStart = write_ == 0;
  for (int bit = 7; bit >= 0; --bit) {
    ring_[write_] = (byte >> bit) & 1 ? kSampleHigh : kSampleLow;
    write_ = (write_ + 1) % kRingSize;
  }
  return passStart;
}

void TScopeModel::ZoomIn() {
  if (zoom_ > kZoomStep) zoom_ -= kZoomStep;
}

void TScopeModel::ZoomOut() {
  if (zoom_ <= INT_MAX - kZoomStep) zoom_ += kZoomStep;
}

TScopeGrid TScopeModel::Grid(int width, int height) const {
  width = std::max(width, 0);
  height = std::max(height, 0);
  TScopeGrid g;
  const int n = zoom_ / 8;
  const int s = n > 0 ? width / n : 0;
  g.VerticalX.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int c = 1; c <= n; ++c) g.VerticalX.push_back(s * c + 8);
  g.Top = 8;
  g.Bottom = height - 8;
  g.CenterY = height / 2;
  g.Width = width;
  return g;
}

std::vector<TScopePoint> TScopeModel::Trace(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  std::vector<TScopePoint> points;
  points.reserve(2 * write_ + 1);
  const double xs = static_cast<double>(width) / zoom_;
  const double ys = (height - 16) / 255.0;
  // lrint rounds halves to even in the default rounding mode (and, unlike nearbyint,
  // without saving the floating-point environment on every call).
  auto r = [](double v) { return static_cast<int>(std::lrint(v)); };
  draw_ = 0;
  while (draw_ != write_) {
    const int y = height / 2 + r((ring_[draw_] - 128) * ys);
    const int x0 = r(static_cast<double>(draw_) * xs);
    const int x1 = r(static_cast<double>(draw_ + 1) * xs);
    if (!points.empty()) points.push_back({x0, y});
    points.push_back({x1, y});
    if (x0 > width) {
      points.clear();
      const size_t sweep = draw_;  // the samples that fit
      draw_ = 0;
      // More than a sweep since the last paint (a burst): restarting would blank every
      // paint, so the newest complete sweep, from a byte's start, becomes the shown one.
      if (sweep >= 8 && (write_ < shown_ || write_ - shown_ > sweep)) {
        const size_t from = (write_ - sweep) / 8 * 8;
        std::copy(ring_.begin() + static_cast<std::ptrdiff_t>(from),
                  ring_.begin() + static_cast<std::ptrdiff_t>(from + sweep), ring_.begin());
        write_ = sweep;
        continue;
      }
      write_ = 0;
      break;
    }
    draw_ = (draw_ + 1) % kRingSize;
  }
  shown_ = write_;
  return points;
}

std::string ScopeByteText(uint8_t byte) {
  if (byte == '\t' || byte == '\r' || byte == '\n' || (byte >= 0x20 && byte < 0x7F))
    return std::string(1, static_cast<char>(byte));
  if (byte < 0xA0) return "\xC2\xB7";  // U+00B7
  // Latin-1 above 0x9F, as UTF-8.
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

std::string ScopeByteStatus(uint8_t byte) {
  std::string s = "#000";
  s[1] = static_cast<char>('0' + byte / 100);
  s[2] = static_cast<char>('0' + byte / 10 % 10);
  s[3] = static_cast<char>('0' + byte % 10);
  return s;
}
