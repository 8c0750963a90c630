#pragma once

// The tile with the slider for the number of parallel connections: the
// title with the value at its right (bold, 16 points, figures of equal
// width), the subtitle under it in the muted colour, and the slider
// ("tuning-maxConnections") at the value. Moving the slider reports its
// position rounded to the nearest whole number, only while enabled.

#include <QLabel>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/theme/theme_colors.hpp"
#include "app/ui/kit/int_field_model.hpp"

namespace qb::app {

struct SliderTileConfig {
  QString title;
  QString subtitle;
  std::int64_t value = 1;
  TuningRange range{1, 32};
  bool enabled = true;
};

class SliderTile : public QWidget {
  Q_OBJECT

 public:
  // The slider runs in tenths of a step, so a drag goes through positions
  // between the whole numbers and the rounding decides what is reported.
  static constexpr int kSubSteps = 10;

  explicit SliderTile(const SliderTileConfig& config, QWidget* parent = nullptr);

  void update(const SliderTileConfig& config);
  QSlider* slider() const noexcept { return _slider; }
  QString valueText() const { return _value->text(); }

 Q_SIGNALS:
  void changed(qint64 value);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _moved(int position);
  void _show();
  void _restyle();

  SliderTileConfig _config;
  QLabel* _title;
  QLabel* _value;
  QLabel* _subtitle;
  QSlider* _slider;
  std::int64_t _reported;
  std::optional<ColorScheme> _styled;
  bool _styledEnabled = true;
};

}  // namespace qb::app
