// The flow layout gives an item wider than its row the row's width, so a
// long label never reaches past the edge.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "app/ui/kit/chips.hpp"

namespace qb::app {
namespace {

TEST(FlowLayout, AnItemWiderThanTheRowGetsTheRowsWidth) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 12);
  flow->setContentsMargins(0, 0, 0, 0);
  auto* shortLabel = new QLabel(QStringLiteral("ok"), &host);
  auto* longLabel = new QLabel(QString(300, QLatin1Char('W')), &host);
  longLabel->setMinimumWidth(1);
  flow->addWidget(shortLabel);
  flow->addWidget(longLabel);
  host.resize(160, 120);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EXPECT_EQ(longLabel->geometry().width(), 160);
  EXPECT_EQ(longLabel->geometry().x(), 0) << "on a row of its own";
  EXPECT_GT(longLabel->geometry().y(), shortLabel->geometry().y());
  EXPECT_EQ(shortLabel->geometry().topLeft(), QPoint(0, 0));
}

}  // namespace
}  // namespace qb::app
