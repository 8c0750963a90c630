#pragma once

// The integer field of the tuning controls: a text field that takes only
// digits, reports only accepted numbers and shows the allowed range while
// its text is not one. Its rules live in IntFieldModel; the object name is
// the owner's field key ("tuning-mtu").

#include <QString>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/kit/int_field_model.hpp"
#include "app/ui/kit/text_field.hpp"

namespace qb::app {

class IntField : public TextField {
  Q_OBJECT

 public:
  IntField(const QString& fieldKey, const QString& label, const IntFieldConfig& config,
           const AppLocalizations& texts, QWidget* parent = nullptr);

  // The owner's new build: value, range, enabled state, reportUnchanged and
  // reset count (see IntFieldModel::update).
  void update(const IntFieldConfig& config);
  // The page's language changed: the hint and error lines follow.
  void setLocalizations(const AppLocalizations& texts);
  const IntFieldModel& model() const noexcept { return _model; }

 Q_SIGNALS:
  // Each accepted value the user typed.
  void changed(qint64 value);

 private:
  void _edited(const QString& text);
  void _show();

  IntFieldModel _model;
  const AppLocalizations* _texts;
};

}  // namespace qb::app
