#include "uScopeTrace.h"

#include <gtest/gtest.h>

namespace {

std::vector<int> Levels(const TScopeModel& m, size_t from, size_t n) {
  std::vector<int> out;
  for (size_t i = from; i < from + n; ++i) {
    uint8_t s = m.Sample(i);
    out.push_back(s == TScopeModel::kSampleHigh ? 1 : s == TScopeModel::kSampleLow ? 0 : -1);
  }
  return out;
}

TEST(ScopeModel, BytesBecomeBitSamplesMostSignificantFirst) {
  struct Case {
    uint8_t byte;
    std::vector<int> levels;
  } cases[] = {
      {65, {0, 1, 0, 0, 0, 0, 0, 1}},
      {0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0xFF, {1, 1, 1, 1, 1, 1, 1, 1}},
      {0x80, {1, 0, 0, 0, 0, 0, 0, 0}},
      {0x01, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0xA5, {1, 0, 1, 0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    TScopeModel m;
    m.AddByte(c.byte);
    EXPECT_EQ(Levels(m, 0, 8), c.levels) << int(c.byte);
    EXPECT_EQ(m.WriteIndex(), 8u);
    EXPECT_EQ(m.Sample(8), 0) << "the rest of the ring stays zero";
  }
}

TEST(ScopeModel, PassStartIsReportedAtWriteIndexZeroAndAfterTheRingWraps) {
  TScopeModel m;
  EXPECT_TRUE(m.AddByte('x'));
  EXPECT_FALSE(m.AddByte('y'));
  for (int i = 2; i < 640; ++i) EXPECT_FALSE(m.AddByte(static_cast<uint8_t>(i))) << i;
  EXPECT_EQ(m.WriteIndex(), 0u) << "640 bytes fill the 5120 samples exactly";
  EXPECT_TRUE(m.AddByte('z'));
  EXPECT_EQ(Levels(m, 0, 8), (std::vector<int>{0, 1, 1, 1, 1, 0, 1, 0}));
}

TEST(ScopeModel, ZoomStepsAndFloor) {
  TScopeModel m;
  EXPECT_EQ(m.Zoom(), 500);
  for (int i = 0; i < 10; ++i) m.ZoomIn();
  EXPECT_EQ(m.Zoom(), 100) << "zoom in never goes below 100";
  m.ZoomOut();
  m.ZoomOut();
  EXPECT_EQ(m.Zoom(), 300);
  for (int i = 0; i < 100; ++i) m.ZoomOut();
  EXPECT_EQ(m.Zoom(), 10300) << "zoom out has no limit";
  m.ZoomAll();
  EXPECT_EQ(m.Zoom(), 500);
  EXPECT_FALSE(m.Frozen());
  EXPECT_TRUE(m.ToggleFreeze());
  EXPECT_FALSE(m.ToggleFreeze());
}

TEST(ScopeModel, GridFollowsZoomAndSize) {
  struct Case {
    int zoom_steps_in;  // from 500
    int width, height;
    size_t lines;
    int first_x, last_x;
  } cases[] = {
      {0, 640, 216, 62, 10 + 8, 10 * 62 + 8},   // 500 div 8 = 62 lines, 640 div 62 = 10
      {4, 640, 216, 12, 53 + 8, 53 * 12 + 8},   // zoom 100: 12 lines
      {0, 30, 100, 62, 8, 8},                   // narrower than the line count: spacing 0
  };
  for (const auto& c : cases) {
    TScopeModel m;
    for (int i = 0; i < c.zoom_steps_in; ++i) m.ZoomIn();
    TScopeGrid g = m.Grid(c.width, c.height);
    ASSERT_EQ(g.VerticalX.size(), c.lines);
    EXPECT_EQ(g.VerticalX.front(), c.first_x);
    EXPECT_EQ(g.VerticalX.back(), c.last_x);
    EXPECT_EQ(g.Top, 8);
    EXPECT_EQ(g.Bottom, c.height - 8);
    EXPECT_EQ(g.CenterY, c.height / 2);
    EXPECT_EQ(g.Width, c.width);
  }
}

TEST(ScopeModel, TraceLevelsSitThirtyNinePixelsAroundTheCentreOfA216HighBox) {
  TScopeModel m;
  m.AddByte(65);  // 0 1 0 0 0 0 0 1
  // 500 wide: one sample per pixel.
  auto pts = m.Trace(500, 216);
  const int lo = 108 + 39, hi = 108 - 39;
  std::vector<TScopePoint> want = {
      {1, lo},                         // first sample: pen placed, nothing drawn
      {1, hi}, {2, hi},                // bit 1
      {2, lo}, {3, lo}, {3, lo}, {4, lo}, {4, lo}, {5, lo}, {5, lo}, {6, lo}, {6, lo}, {7, lo},
      {7, hi}, {8, hi},
  };
  EXPECT_EQ(pts, want);
  EXPECT_EQ(m.DrawIndex(), 8u);
  EXPECT_EQ(m.WriteIndex(), 8u) << "a trace that fits leaves the ring as it is";
}

TEST(ScopeModel, TraceRoundsHalvesToEven) {
  // Width 250 at zoom 500 gives half a pixel per sample: x = i / 2 rounded, halves to even.
  TScopeModel m;
  m.AddByte(0xFF);
  auto pts = m.Trace(250, 16);  // ys = 0: every level on the centre line
  std::vector<int> xs;
  for (const auto& p : pts) {
    xs.push_back(p.X);
    EXPECT_EQ(p.Y, 8);
  }
  // x1 of sample 0 is R(0.5) = 0; then (x0, x1) for samples 1..7:
  // (0, 1) (1, R(1.5)=2) (2, 2) (2, R(2.5)=2) (2, 3) (3, R(3.5)=4) (4, 4)
  EXPECT_EQ(xs, (std::vector<int>{0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 4, 4, 4}));
}

TEST(ScopeModel, LevelOffsetsFollowTheHeight) {
  // offset = R(50 * (height - 16) / 255) on either side of height div 2
  struct Case {
    int height, offset;
  } cases[] = {{216, 39}, {118, 20}, {100, 16}, {271, 50}, {16, 0}, {17, 0}, {21, 1}};
  for (const auto& c : cases) {
    TScopeModel m;
    m.AddByte(0x80);
    auto pts = m.Trace(500, c.height);
    ASSERT_GE(pts.size(), 3u);
    EXPECT_EQ(pts[0].Y, c.height / 2 - c.offset) << c.height << " high: bit 1 above";
    EXPECT_EQ(pts[1].Y, c.height / 2 + c.offset) << c.height << " high: bit 0 below";
  }
}

TEST(ScopeModel, FullSweepRestartsTheRingAndShowsNoTrace) {
  TScopeModel m;
  for (int i = 0; i < 62; ++i) m.AddByte(0x55);  // 496 samples: fits 500 wide
  EXPECT_FALSE(m.Trace(500, 100).empty());
  EXPECT_EQ(m.WriteIndex(), 496u);
  m.AddByte(0x55);  // 504 samples: sample 501 starts past the right edge
  EXPECT_TRUE(m.Trace(500, 100).empty());
  EXPECT_EQ(m.WriteIndex(), 0u);
  EXPECT_EQ(m.DrawIndex(), 0u);
  EXPECT_TRUE(m.AddByte(1)) << "the next byte begins a new log line";
}

TEST(ScopeModel, BurstShowsTheNewestCompleteSweep) {
  TScopeModel m;
  for (int i = 0; i < 200; ++i) m.AddByte(static_cast<uint8_t>(i));  // 1600 samples at once
  const auto trace = m.Trace(500, 216);
  // 501 samples fit 500 wide; the newest of them from a byte's start: bytes 137 on.
  ASSERT_EQ(trace.size(), 2u * 501 - 1);
  EXPECT_EQ(m.WriteIndex(), 501u);
  const int high = 108 - 39, low = 108 + 39;
  for (int bit = 0; bit < 8; ++bit) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(trace[static_cast<size_t>(bit == 0 ? 0 : 2 * bit - 1)].Y, (137 >> (7 - bit)) & 1 ? high : low);
  }
  for (int bit = 0; bit < 5; ++bit)  // the last byte's first five bits end the sweep
    EXPECT_EQ(m.Sample(8 * 62 + static_cast<size_t>(bit)), (199 >> (7 - bit)) & 1 ? 78 : 178) << bit;
  EXPECT_EQ(trace.back().X, 501);
  EXPECT_EQ(m.Trace(500, 216), trace) << "a repaint shows the same sweep";

  // Back at the line rate the sweep restarts as before.
  m.AddByte(0xFF);
  EXPECT_TRUE(m.Trace(500, 216).empty());
  EXPECT_EQ(m.WriteIndex(), 0u);

  // Bursts of 40 bytes at zoom 100, one paint each: never blank.
  for (int i = 0; i < 4; ++i) m.ZoomIn();
  for (int burst = 0; burst < 5; ++burst) {
    for (int i = 0; i < 40; ++i) m.AddByte(static_cast<uint8_t>(burst));
    EXPECT_EQ(m.Trace(500, 216).size(), 2u * 101 - 1) << burst;
  }
}

TEST(ScopeModel, ZoomingInCanFillTheSweep) {
  // The sweep is full once more than Zoom samples are stored, whatever the width.
  for (int width : {50, 100, 640}) {
    TScopeModel m;
    for (int i = 0; i < 13; ++i) m.AddByte(0);  // 104 samples
    EXPECT_FALSE(m.Trace(width, 50).empty()) << width;
    for (int i = 0; i < 4; ++i) m.ZoomIn();   // zoom 100
    EXPECT_TRUE(m.Trace(width, 50).empty()) << width;
    EXPECT_EQ(m.WriteIndex(), 0u);
  }
}

TEST(ScopeModel, DegenerateSizesDoNotMisbehave) {
  TScopeModel m;
  for (int i = 0; i < 700; ++i) m.AddByte(static_cast<uint8_t>(i));
  EXPECT_EQ(m.Trace(0, 0).size(), 2 * (m.WriteIndex()) - 1);
  EXPECT_TRUE(m.Grid(-5, -5).VerticalX.size() > 0);
}

TEST(ScopeText, ByteEchoAndStatus) {
  struct Case {
    uint8_t byte;
    const char* text;
    const char* status;
  } cases[] = {
      {65, "A", "#065"},      {0, "\xC2\xB7", "#000"},   {'\r', "\r", "#013"},
      {'\n', "\n", "#010"},   {'\t', "\t", "#009"},      {0x1B, "\xC2\xB7", "#027"},
      {0x7F, "\xC2\xB7", "#127"}, {0x9B, "\xC2\xB7", "#155"}, {0xE4, "\xC3\xA4", "#228"},
      {255, "\xC3\xBF", "#255"}, {'<', "<", "#060"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScopeByteText(c.byte), c.text) << int(c.byte);
    EXPECT_EQ(ScopeByteStatus(c.byte), c.status) << int(c.byte);
  }
}

}  // namespace
