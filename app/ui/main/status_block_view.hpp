#pragma once

// Draws a StatusBlock: the title row (a live region for screen readers), the
// detail, the connected-for line, the note and the action button, in a
// centred column. Each part's objectName is its element key. Long texts wrap,
// breaking inside a word when they must, and the last line they may take
// ends in "…": nothing is drawn outside its box.

#include <QColor>
#include <QFont>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "app/ui/main/status_block.hpp"

class QVBoxLayout;

namespace qb::app {

// A text of at most `maxLines` lines at the widget's width, centred unless
// told otherwise.
class StatusTextLine : public QWidget {
  Q_OBJECT

 public:
  explicit StatusTextLine(int maxLines, QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return _text; }
  void setColor(const QColor& color);
  QColor color() const { return _color; }
  void setAlignment(Qt::Alignment horizontal);
  // The lines drawn at the current width, the last one elided if cut.
  QStringList lines() const { return _layoutLines(width()); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QStringList _layoutLines(int width) const;

  int _maxLines;
  Qt::Alignment _alignment = Qt::AlignHCenter;
  QString _text;
  QColor _color;
};

// A note: a rounded box in the tone's colour, its icon, its text and detail.
class StatusNoteView : public QWidget {
  Q_OBJECT

 public:
  explicit StatusNoteView(QWidget* parent = nullptr);
  void setNote(const StatusNote& note);
  const StatusNote& note() const noexcept { return _note; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place();

  StatusNote _note;
  StatusTextLine* _text;
  StatusTextLine* _detail;
};

class StatusBlockView : public QWidget {
  Q_OBJECT

 public:
  using ActionEnabled = std::function<bool(StatusActionKind)>;
  // Makes the connected-for line for a session up since that time; the line
  // lives while the block shows a connection time.
  using ConnectedForFactory = std::function<QWidget*(VpnStatus::Time since, QWidget* parent)>;

  explicit StatusBlockView(QWidget* parent = nullptr);

  void setBlock(const StatusBlock& block);
  const StatusBlock& block() const noexcept { return _block; }
  // The popover's smaller title.
  void setDense(bool dense);
  // Asked on every setBlock and setActionEnabled; all enabled without one.
  void setActionEnabled(ActionEnabled actionEnabled);
  void setConnectedForFactory(ConnectedForFactory factory);

 Q_SIGNALS:
  void actionPressed(qb::app::StatusActionKind kind);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _render();
  void _restyle();

  StatusBlock _block;
  bool _dense = false;
  ActionEnabled _actionEnabled;
  ConnectedForFactory _connectedFor;
  QVBoxLayout* _column;
  QWidget* _titleRow;
  QWidget* _errorIcon;
  StatusTextLine* _title;
  StatusTextLine* _detail;
  QWidget* _since = nullptr;
  std::optional<VpnStatus::Time> _sinceShown;
  StatusNoteView* _note;
  QPushButton* _action;
};

}  // namespace qb::app
