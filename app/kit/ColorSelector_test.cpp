#include "ColorSelector.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

// The menu of swatches opens without a loop of its own, which would hold a running
// flash until the menu closed.
TEST(ColorSelector, TheMenuOpensWithoutHoldingTheClick) {
  TColorSelector selector("TXD color");
  selector.show();
  bool seen = false;
  QTimer closer;  // a menu with its own loop is closed from inside that loop
  closer.setInterval(5);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (QWidget* menu = QApplication::activePopupWidget()) {
      seen = true;
      menu->close();
    }
  });
  closer.start();
  QTest::mouseClick(&selector, Qt::LeftButton);
  EXPECT_FALSE(seen) << "the menu held the click until it closed";
  EXPECT_TRUE(QTest::qWaitFor([&] { return seen; }, 20000)) << "the menu to open";
}
