#pragma once

// A text field for a password: hidden at first, with an eye button at its
// end that shows and hides it. The button shows an open eye while the
// password is hidden and a struck-through eye while it is shown; its
// tooltip is the same in both states. The text is never trimmed or logged.

#include <QAction>

#include "app/ui/kit/text_field.hpp"

namespace qb::app {

class PasswordField : public TextField {
  Q_OBJECT

 public:
  explicit PasswordField(const QString& label = {}, QWidget* parent = nullptr);

  bool obscured() const noexcept { return _obscured; }
  void setObscured(bool obscured);
  void setEyeTooltip(const QString& tooltip);
  // The eye button, object name "eyeToggle".
  QAction* eyeAction() const noexcept { return _eye; }

 Q_SIGNALS:
  void obscuredChanged(bool obscured);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _updateEye();

  QAction* _eye;
  bool _obscured = true;
};

}  // namespace qb::app
