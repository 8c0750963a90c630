#pragma once

// The Automatic learning as the learning store keeps it, until the learning
// record itself is here: the account, the speed policy and the journal
// cursor that a reset keeps, and every other stored key as it was, so that a
// load and a save lose nothing.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "qb_core/optimizer/experiment_ledger.hpp"
#include "qb_core/settings/auto_learning_store.hpp"
#include "qb_core/settings/auto_ledger_store.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

struct AutoLearning {
  std::optional<std::string> user;
  std::optional<boost::json::value> speedPolicy;
  std::optional<boost::json::value> cursor;
  boost::json::object rest;

  // A stored value that is no map is no learning (the store reads it as the
  // empty one).
  static AutoLearning fromJson(const boost::json::value& value, MillisTime) {
    const auto* map = value.if_object();
    if (!map) throw std::invalid_argument("autoLearning is not a map");
    AutoLearning l;
    for (const auto& [key, v] : *map) {
      if (key == "user" && v.is_string()) {
        l.user = std::string(v.get_string());
      } else if (key == "speedPolicy") {
        l.speedPolicy = v;
      } else if (key == "cursor") {
        l.cursor = v;
      } else if (key != "user" && key != "schema") {
        l.rest[key] = v;
      }
    }
    return l;
  }

  boost::json::value toJson() const {
    boost::json::object out;
    out["schema"] = 1;
    if (user) out["user"] = *user;
    if (speedPolicy) out["speedPolicy"] = *speedPolicy;
    if (cursor) out["cursor"] = *cursor;
    for (const auto& [key, v] : rest) {
      if (key != "schema") out[key] = v;
    }
    return out;
  }
};

using AutoLearningStore = AutoLearningStoreOf<AutoLearning>;
using AutoLedgerStore = AutoLedgerStoreOf<ExperimentLedger, LedgerClock>;

}  // namespace qb::app
