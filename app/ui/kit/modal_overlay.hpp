#pragma once

// Pages that open over the window instead of in a window of their own: a
// dimming scrim over the whole window and a panel on it. BottomSheet puts
// the panel at the bottom (at most 640 logical pixels wide) and closes on a
// click on the scrim or on Escape; ModalDialog centres it (at most 440
// wide) and closes by its own buttons or on Escape (with result 0): an
// outside click does nothing. Either is deleted once closed; `closed` comes
// first, and the focus goes back to where it was before the overlay opened.

#include <QFrame>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

namespace qb::app {

class ModalOverlay : public QWidget {
  Q_OBJECT

 public:
  QFrame* panel() const noexcept { return _panel; }
  // The panel's column, where the owner puts the content.
  QVBoxLayout* body() const noexcept { return _body; }
  bool isOpen() const noexcept { return _open; }
  // Closes with the given result (0 when closed from outside).
  void finish(int result = 0);

 Q_SIGNALS:
  void closed(int result);

 protected:
  enum class Placement { bottom, centre };
  ModalOverlay(QWidget* host, Placement placement, bool outsideCloses, int maxWidth);

  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Tab and Shift+Tab go round the panel's controls: the page under the
  // scrim is out of reach for the keyboard as for the pointer.
  bool focusNextPrevChild(bool next) override;

 private:
  void _place();

  QPointer<QWidget> _focusBefore;

  QFrame* _panel;
  QVBoxLayout* _body;
  Placement _placement;
  bool _outsideCloses;
  int _maxWidth;
  bool _open = true;
};

class BottomSheet : public ModalOverlay {
  Q_OBJECT

 public:
  // Opens over the window of `host`; the panel gets the object name `key`.
  static BottomSheet* open(QWidget* host, const QString& key);

 private:
  explicit BottomSheet(QWidget* host);
};

class ModalDialog : public ModalOverlay {
  Q_OBJECT

 public:
  static ModalDialog* open(QWidget* host, const QString& key);

 private:
  explicit ModalDialog(QWidget* host);
};

}  // namespace qb::app
