/*
 * Hands each SettingsFacts to the feed's own thread as a queued call, which stores it before
 * telling listeners.
 */
#include "app/ui/settings/settings_feed.hpp"

#include <QMetaObject>
#include <utility>

namespace qb::app {

void SettingsFeed::publish(SettingsFacts facts) {
  QMetaObject::invokeMethod(
      this,
      [this, facts = std::move(facts)] {
        _facts = facts;
        Q_EMIT factsChanged(_facts);
      },
      Qt::QueuedConnection);
}

}  // namespace qb::app
